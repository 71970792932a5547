/*
 * Decides whether a child's program needs a PATH search, and words a refused start.
 */
#include "launcher/process.h"

#include "launcher/command_line.h"

namespace pelluvia {

bool isBareProgramName(std::string_view program, PathStyle style) {
    // The colon makes a drive-relative name such as C:tool.exe count as a path, not a bare name.
    const std::string_view separators = style == PathStyle::windows ? ":\\/" : "/";
    return program.find_first_of(separators) == std::string_view::npos;
}

Result<std::string> programToStart(std::string_view program) {
    if (program.empty()) return std::unexpected(plainError("no program given"));
    if (isBareProgramName(program)) return findProgram(program);
    return std::string(program);
}

Error startFailure(std::string_view programPath, uint32_t systemCode) {
    return pathError("fork/exec", programPath, systemError(systemCode));
}

}  // namespace pelluvia
