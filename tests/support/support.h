// Helpers shared by the test programs.
#pragma once

#include <string>
#include <string_view>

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

// Sets or removes a variable of this test process's environment; child programs started
// afterwards inherit the change.
void setVariable(const std::string& name, const std::string& value);
void unsetVariable(const std::string& name);

}  // namespace pelluvia::test
