// The per-user settings store as a small INI file, in the place and format
// where the dialog's QSettings keeps it ($XDG_CONFIG_HOME or ~/.config, then
// Quintafy/Vellorix/3/ZUTools.conf), so both front ends share one store.
#pragma once

#include <string>

#include "ToolUi.h"

namespace vlx {

class CIniSettings : public ISettings {
public:
    // path: the file; empty = the user's store.
    explicit CIniSettings(std::string path = std::string());
    static std::string DefaultPath();

    int ReadInt(const std::string& section, const std::string& name, int def) override;
    std::string ReadString(const std::string& section, const std::string& name, const std::string& def) override;
    void WriteString(const std::string& section, const std::string& name, const std::string& value) override;

private:
    bool Find(const std::string& section, const std::string& name, std::string& value) const;
    std::string m_path;
};

} // namespace vlx
