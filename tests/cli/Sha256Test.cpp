// The digest's SHA-256, both the processor's instructions and the portable
// rounds, against OpenSSL over every length around the block edges and
// every way of feeding the bytes in pieces.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <vector>

#include "Sha256.h"

using vlx::CSha256;

namespace {

std::array<uint8_t, 32> Reference(const std::vector<uint8_t>& data)
{
    std::array<uint8_t, 32> out {};
    SHA256(data.data(), data.size(), out.data());
    return out;
}

} // namespace

TEST(Sha256, BothWaysMatchTheStandardForEveryLengthAndEverySplit)
{
    std::vector<uint8_t> data(300);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 131 + 7);
    for (const bool cpu : {true, false}) {
        for (size_t len = 0; len <= data.size(); ++len) {
            const std::vector<uint8_t> part(data.begin(), data.begin() + static_cast<long>(len));
            const auto want = Reference(part);
            for (const size_t piece : {size_t(1), size_t(3), size_t(63), size_t(64), size_t(65), size_t(200), len + 1}) {
                CSha256 sha(cpu);
                for (size_t at = 0; at < len; at += piece)
                    sha.Update(part.data() + at, std::min(piece, len - at));
                ASSERT_EQ(sha.Final(), want) << "cpu " << cpu << " length " << len << " pieces of " << piece;
            }
        }
    }
    CSha256 abc(false);
    abc.Update("abc", 3);
    EXPECT_EQ(CSha256::Hex(abc.Final()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}
