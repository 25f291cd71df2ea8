// The per-user settings store as a small INI file, in the place and format
// where the dialog's QSettings keeps it ($XDG_CONFIG_HOME or ~/.config, then
// Quintafy/Vellorix/3/ZUTools.conf), so both front ends share one store.
#pragma once

#include <cstddef>
#include <string>

#include "ToolUi.h"

namespace vlx {

// The file's text, parsed and updated in memory. The text comes from outside
// (anyone who can write the file): every input gives an answer, and nothing
// is allocated beyond the text itself and its lines.
namespace ini {
// The value of name in section (first match); false when absent.
bool Find(const std::string& text, const std::string& section, const std::string& name, std::string& value);
// The text with name in section set to value, everything else kept.
std::string Update(const std::string& text, const std::string& section, const std::string& name,
                   const std::string& value);
} // namespace ini

// A settings file larger than this is not read (nor rewritten): no store of
// a few values comes near it.
constexpr size_t kMaxSettingsBytes = 1 << 20;

class CIniSettings : public ISettings {
public:
    // path: the file; empty = the user's store.
    explicit CIniSettings(std::string path = std::string());
    static std::string DefaultPath();

    int ReadInt(const std::string& section, const std::string& name, int def) override;
    std::string ReadString(const std::string& section, const std::string& name, const std::string& def) override;
    void WriteString(const std::string& section, const std::string& name, const std::string& value) override;

private:
    // The file's text; false when there is no regular file of at most
    // kMaxSettingsBytes to read (absent: true with an empty text).
    bool Load(std::string& text) const;
    std::string m_path;
};

} // namespace vlx
