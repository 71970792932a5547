#include <windows.h>
#include <shellapi.h>

#include "backup/tool.h"
#include "common/text.h"

namespace pelluvia {

// The C runtime's argv is in the ANSI code page, which cannot hold every file name: the
// arguments come from the UTF-16 command line instead.
std::vector<std::string> commandArguments(int, char**) {
    std::vector<std::string> arguments;
    int count = 0;
    LPWSTR* parsed = CommandLineToArgvW(GetCommandLineW(), &count);
    if (parsed == nullptr) return arguments;
    for (int i = 1; i < count; ++i) arguments.push_back(narrow(parsed[i]));
    LocalFree(parsed);
    return arguments;
}

}  // namespace pelluvia
