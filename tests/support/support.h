// Helpers shared by the test programs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelluvia::test {

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // The path of `name` inside the folder.
    std::string operator/(std::string_view name) const;

private:
    std::string path_;
};

// The folder that holds the test programs and the programs they test.
std::string binDir();

// The full path of one of the project's programs in binDir(), with ".exe" on Windows.
std::string programPath(std::string_view name);

// Reads a whole file; fails the current test when it cannot.
std::string readFile(const std::string& path);
// Writes a whole file, creating its folders; fails the current test when it cannot.
void writeFile(const std::string& path, std::string_view content);
// Copies a file, creating the destination's folders.
void copyFile(const std::string& from, const std::string& to);
bool fileExists(const std::string& path);

// The lines of a text, without their line feeds; a final line feed ends the last line.
std::vector<std::string> splitLines(std::string_view text);

// The web-view host's diagnostic lines on standard error: each is the local time
// "YYYY/MM/DD HH:MM:SS", a blank, the message and a line feed. Gives the messages; fails the
// test when the text holds anything else.
std::vector<std::string> hostMessages(const std::string& errors);

// Sets or removes a variable of this test process's environment; child programs started
// afterwards inherit the change.
void setVariable(const std::string& name, const std::string& value);
void unsetVariable(const std::string& name);

}  // namespace pelluvia::test
