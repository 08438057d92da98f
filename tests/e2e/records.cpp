// Reading the stand-ins' records and watching the processes they name.
#include "records.h"

#include <chrono>
#include <sstream>
#include <thread>

#include "scratch_dir.h"

namespace e2e {
namespace {

// The inverse of the stand-in's quoting: "...", with \\, \" and \xNN.
std::string unquote(const std::string& v) {
    // A value without both quotes comes back as it stands, so plain numbers and lists need no
    // quoting. The size check keeps a lone quote from counting as both the opening and the closing
    // one.
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') {
        return v;
    }
    std::string out;
    // Starts after the opening quote and stops before the closing one.
    for (std::size_t i = 1; i + 1 < v.size(); ++i) {
        if (v[i] != '\\') {
            out += v[i];
        } else if (v[i + 1] == 'x') {
            out += static_cast<char>(std::stoi(v.substr(i + 2, 2), nullptr, 16));
            // With the loop's own increment this passes the four characters of the escape: \x0a
            // yields the single byte 10.
            i += 3;
        } else {
            // Steps onto the escaped character and takes it literally, so an escaped quote or
            // backslash loses only its leading backslash.
            out += v[++i];
        }
    }
    return out;
}

std::filesystem::path recordPath(const std::filesystem::path& dir, const std::string& program,
                                 pid_t pid, const std::string& suffix) {
    return dir / (program + "-" + std::to_string(pid) + suffix);
}

}  // namespace

std::string Record::get(const std::string& key) const {
    const auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
}

pid_t Record::pid() const {
    // An absent field reads as empty text, on which std::stol throws std::invalid_argument; argv()
    // and mask() fail the same way without their field.
    return static_cast<pid_t>(std::stol(get("pid")));
}

std::vector<std::string> Record::argv() const {
    std::vector<std::string> v;
    // argc sets how many fields are read; a missing argvN within that count becomes an empty
    // argument.
    const int n = std::stoi(get("argc"));
    for (int i = 0; i < n; ++i) {
        v.push_back(get("argv" + std::to_string(i)));
    }
    return v;
}

std::vector<int> Record::fds() const {
    std::vector<int> v;
    std::istringstream in(get("fds"));
    // "0,1,2" gives three descriptors; an empty or absent field gives none.
    for (std::string item; std::getline(in, item, ',');) {
        v.push_back(std::stoi(item));
    }
    return v;
}

std::uint64_t Record::mask(const std::string& key) const {
    return std::stoull(get(key), nullptr, 16);
}

Record parseRecord(const std::string& text) {
    Record r;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Splits at the first '=', so a value may hold more of them. Lines without one are
        // skipped, and a repeated key keeps its last value.
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos) {
            r.fields[line.substr(0, eq)] = unquote(line.substr(eq + 1));
        }
    }
    return r;
}

bool hasRecord(const std::filesystem::path& dir, const std::string& program, pid_t pid,
               const std::string& suffix) {
    return std::filesystem::exists(recordPath(dir, program, pid, suffix));
}

std::optional<Record> waitForRecord(const std::filesystem::path& dir, const std::string& program,
                                    pid_t pid, std::chrono::steady_clock::duration timeout,
                                    const std::string& suffix) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto path = recordPath(dir, program, pid, suffix);
    while (!std::filesystem::exists(path)) {
        // Tested only after a look at the file, so a zero timeout still finds a record that is
        // already there.
        if (std::chrono::steady_clock::now() > deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Read as soon as the name exists, so a record must be complete by the time it appears under
    // that name.
    return parseRecord(readFile(path));
}

std::vector<Record> allRecords(const std::filesystem::path& dir, const std::string& suffix) {
    std::vector<Record> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.front() != '.' && name.ends_with(suffix)) {
            out.push_back(parseRecord(readFile(e.path())));
        }
    }
    return out;
}

bool waitGone(pid_t pid, std::chrono::steady_clock::duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    for (;;) {
        const std::string text = readFile(stat);
        const std::size_t paren = text.rfind(')');
        // The name in parentheses may itself hold spaces or ')', hence the search for the last
        // one; the state letter is two characters on. In "7 (a) b) Z 1" that is Z, a zombie, which
        // counts as gone here though its parent has yet to reap it.
        if (text.empty() || paren == std::string::npos || text.substr(paren + 2, 1) == "Z") {
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool waitReaped(pid_t pid, pid_t parent, std::chrono::steady_clock::duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    for (;;) {
        // After the name: " STATE PPID ...".
        const std::string text = readFile(stat);
        const std::size_t paren = text.rfind(')');
        // A zombie still lists its parent, so unlike in waitGone it keeps the wait going. In "7
        // (sh) Z 41 ..." the number four past the parenthesis is 41, and std::stol stops at the
        // space after it.
        if (text.empty() || paren == std::string::npos ||
            std::stol(text.substr(paren + 4)) != parent) {
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace e2e
