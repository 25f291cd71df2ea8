// The screen and the settings store of the maintenance tool, as recorders:
// every pane line, message box, question, progress call and opened file is
// kept for the test to inspect; file choices come from a queue and Yes/No
// questions get a preset answer. Plus the fixture the command tests share:
// a scratch temp folder (TMPDIR) holding the tool log, the report and the
// scratch database.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "TestUtil.h"
#include "ToolUi.h"
#include "ZUTools.h"

namespace vlx::test {

class RecordingUi : public IToolUi {
public:
    struct Box {
        std::string text;
        EMsgIcon icon;
        bool operator==(const Box& o) const { return text == o.text && icon == o.icon; }
    };
    struct Dialog {
        std::string filter, initialFolder;
    };

    // ---- What the test sets up.
    std::deque<std::string> choices; // answers of ChooseFile; empty = cancel
    bool answerYes = false;
    int sequentialBox = 0;
    int expertBox = 0;
    // Runs inside PumpMessages, as the events a real pump would dispatch.
    std::function<void()> onPump;

    // ---- What the tool did.
    std::string pane;
    std::vector<Box> boxes;
    std::vector<std::string> questions;
    std::vector<Dialog> dialogs;
    std::vector<std::string> opened;
    std::vector<uint32_t> positions;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    int pumps = 0;
    int beeps = 0;
    uint32_t pos = 0;
    // Everything in call order: "pane:<line>", "pos:<n>", "range:<lo>..<hi>",
    // "step:<n>", "box:<text>", "ask:<text>".
    std::vector<std::string> trace;

    void AppendToPane(const std::string& text) override
    {
        pane += text;
        std::string line = text;
        if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0)
            line.resize(line.size() - 2);
        trace.push_back("pane:" + line);
    }
    void PumpMessages() override
    {
        ++pumps;
        if (onPump)
            onPump();
    }
    void SetProgressRange(uint32_t lo, uint32_t hi) override
    {
        ranges.emplace_back(lo, hi);
        trace.push_back("range:" + std::to_string(lo) + ".." + std::to_string(hi));
    }
    void SetProgressPos(uint32_t p) override
    {
        pos = p;
        positions.push_back(p);
        trace.push_back("pos:" + std::to_string(p));
    }
    uint32_t GetProgressPos() const override { return pos; }
    void SetProgressStep(uint32_t step) override { trace.push_back("step:" + std::to_string(step)); }
    void ShowMessage(const std::string& text, EMsgIcon icon) override
    {
        boxes.push_back({text, icon});
        trace.push_back("box:" + text);
    }
    bool AskYesNo(const std::string& text) override
    {
        questions.push_back(text);
        trace.push_back("ask:" + text);
        return answerYes;
    }
    std::string ChooseFile(const std::string& filter, const std::string& initialFolder) override
    {
        dialogs.push_back({filter, initialFolder});
        if (choices.empty())
            return std::string();
        std::string c = choices.front();
        choices.pop_front();
        return c;
    }
    void OpenWithDesktop(const std::string& path) override { opened.push_back(path); }
    void Beep() override { ++beeps; }
    int SequentialModeBox() const override { return sequentialBox; }
    int ExpertModeBox() const override { return expertBox; }

    // The pane's lines, without their CR LF.
    std::vector<std::string> Lines() const
    {
        std::vector<std::string> out;
        size_t at = 0;
        for (size_t p; (p = pane.find("\r\n", at)) != std::string::npos; at = p + 2)
            out.push_back(pane.substr(at, p - at));
        if (at < pane.size())
            out.push_back(pane.substr(at));
        return out;
    }
    // The pane's lines with each statistics line ("  Label....: value") cut
    // to its label, so that sequences can be compared without the values.
    std::vector<std::string> Outline() const
    {
        std::vector<std::string> out;
        for (const std::string& l : Lines())
            out.push_back(l.compare(0, 2, "  ") == 0 ? l.substr(0, l.find(':') + 1) : l);
        return out;
    }
    // The progress positions set after the pane line `line` and before the
    // next pane line.
    std::vector<uint32_t> PositionsAfter(const std::string& line) const
    {
        std::vector<uint32_t> out;
        bool in = false;
        for (const std::string& t : trace) {
            if (t.compare(0, 5, "pane:") == 0) {
                if (in)
                    break;
                in = t == "pane:" + line;
            } else if (in && t.compare(0, 4, "pos:") == 0) {
                out.push_back(static_cast<uint32_t>(std::stoul(t.substr(4))));
            }
        }
        return out;
    }
};

// The statistics printout as Outline() shows it.
inline std::vector<std::string> StatsOutline()
{
    return {"  Version.........:", "  File Size.......:", "  Flags...........:", "  Allocations.....:",
            "  Removes.........:", "  ReAllocs........:", "  Set Operations..:", "  Get Operations..:",
            "  Last Optimized..:", "  OC..............:"};
}

// The settings store in memory.
class MemorySettings : public ISettings {
public:
    std::map<std::pair<std::string, std::string>, std::string> values;
    int writes = 0;

    int ReadInt(const std::string& section, const std::string& name, int def) override
    {
        const auto it = values.find({section, name});
        if (it == values.end())
            return def;
        try {
            return std::stoi(it->second);
        } catch (...) {
            return def;
        }
    }
    std::string ReadString(const std::string& section, const std::string& name, const std::string& def) override
    {
        const auto it = values.find({section, name});
        return it == values.end() ? def : it->second;
    }
    void WriteString(const std::string& section, const std::string& name, const std::string& value) override
    {
        ++writes;
        values[{section, name}] = value;
    }
};

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : m_name(name)
    {
        if (const char* old = std::getenv(name)) {
            m_had = true;
            m_old = old;
        }
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (m_had)
            ::setenv(m_name.c_str(), m_old.c_str(), 1);
        else
            ::unsetenv(m_name.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name, m_old;
    bool m_had = false;
};

// One line of the tool log.
struct ToolLogEntry {
    int level = 0;
    char kind = '?';     // I informal, W warning, E error
    std::string source;  // empty for lines without a source
    std::string text;
};

// Parses "YYYY-MM-DD HH:MM:SS Ln K source(line): text" lines.
inline std::vector<ToolLogEntry> ParseToolLog(const std::string& content)
{
    std::vector<ToolLogEntry> out;
    std::istringstream in(content);
    std::string line;
    while (std::getline(in, line)) {
        ToolLogEntry e;
        if (line.size() < 25 || line[20] != 'L') {
            e.text = line;
            out.push_back(e);
            continue;
        }
        e.level = line[21] - '0';
        e.kind = line[23];
        std::string rest = line.substr(25);
        const size_t paren = rest.find('(');
        const size_t colon = rest.find("): ");
        if (paren != std::string::npos && colon != std::string::npos && paren < rest.find(' ')) {
            e.source = rest.substr(0, paren);
            e.text = rest.substr(colon + 3);
        } else {
            e.text = rest;
        }
        out.push_back(e);
    }
    return out;
}

// Creates (replacing) a database at path holding one record of each given
// size under each selector, with the payloads of Payload(size, oid).
inline void MakeDb(const std::string& path, const std::vector<std::pair<Sel, uint32_t>>& records)
{
    CVEKBlobDB db;
    ASSERT_EQ(db.Create(path, 0), kOk) << path;
    for (const auto& r : records) {
        const std::vector<uint8_t> data = Payload(r.second, r.first.Oid);
        ASSERT_EQ(db.Set(r.first, data.data(), r.second, 10), kOk) << path;
    }
    ASSERT_EQ(db.Close(), kOk) << path;
}

// A command-layer instance whose temp folder is a scratch folder; the tool
// log is open once SetUp has run.
class ToolTest : public ::testing::Test {
protected:
    ToolTest() : tmpdir("TMPDIR", dir.path()), tool(ui, settings) {}
    void SetUp() override { tool.Initialise(); }

    // The entries the tool itself wrote ("zutoolsDlg" source).
    std::vector<ToolLogEntry> ToolEntries() const
    {
        std::vector<ToolLogEntry> out;
        for (const ToolLogEntry& e : ParseToolLog(ReadText(dir / "ZUTOOLS.LOG")))
            if (e.source == "zutoolsDlg")
                out.push_back(e);
        return out;
    }
    // Their texts, each prefixed by its kind: "I Finished", "E Error 30002".
    std::vector<std::string> ToolTexts() const
    {
        std::vector<std::string> out;
        for (const ToolLogEntry& e : ToolEntries())
            out.push_back(std::string(1, e.kind) + " " + e.text);
        return out;
    }
    size_t CountPaneLines(const std::string& line) const
    {
        size_t n = 0;
        for (const std::string& l : ui.Lines())
            n += l == line;
        return n;
    }

    ScratchDir dir;
    ScopedEnv tmpdir;
    RecordingUi ui;
    MemorySettings settings;
    CZUTools tool;
};

} // namespace vlx::test
