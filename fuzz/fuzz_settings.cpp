// The settings file as anyone who can write it may leave it: read through
// the store and in memory, then one value written and read back.
//
// Input: the file's bytes. The value written is the input's last bytes (up
// to 64), so values with every kind of character get written too.
#include <algorithm>
#include <cstdlib>
#include <string>

#include "FuzzInput.h"
#include "IniSettings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string value = text.substr(size - std::min<size_t>(size, 64));

    // The store reads the file as the in-memory parser reads the text.
    const std::string path = fuzz::Folder() + "/ZUTools.conf";
    fuzz::WriteFile(path, data, size);
    vlx::CIniSettings store(path);
    std::string folder;
    const bool hasFolder = vlx::ini::Find(text, "Settings", "LastFolder", folder);
    if (store.ReadString("Settings", "LastFolder", "\x01") != (hasFolder ? folder : "\x01"))
        std::abort();
    std::string mode;
    const bool hasMode = vlx::ini::Find(text, "Settings", "InternalMode", mode);
    (void)store.ReadInt("Settings", "InternalMode", 0);

    // Writing one value reads back exactly and leaves the other alone.
    const std::string updated = vlx::ini::Update(text, "Settings", "LastFolder", value);
    std::string back, modeAfter;
    if (!vlx::ini::Find(updated, "Settings", "LastFolder", back) || back != value)
        std::abort();
    if (vlx::ini::Find(updated, "Settings", "InternalMode", modeAfter) != hasMode || modeAfter != mode)
        std::abort();
    store.WriteString("Settings", "LastFolder", value);
    if (size <= vlx::kMaxSettingsBytes && store.ReadString("Settings", "LastFolder", "\x01") != value)
        std::abort();
    return 0;
}
