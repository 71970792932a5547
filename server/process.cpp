/*
 * Holds the steps of running a child program that are the same on each platform: picking the file
 * to start, waiting under a time limit and gathering output. runProcessWithin passes the child
 * from startProcess to waitWithin, which builds on waitForExit and killProcess. On POSIX,
 * collectOutput drains the pipe on a second thread while waitWithin watches the child.
 */
#include "server/process.h"

#include <cstring>

#include "server/command_line.h"

namespace pelluvia {

bool isBareProgramName(std::string_view program, PathStyle style) {
    // The colon makes "C:tool.exe" count as a path under Windows rules, though it has no slash.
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

MaybeError waitWithin(const ChildProcess& child, uint32_t limitMs) {
    // Empty for a failed wait as well as for time run out; both lead to the kill below.
    const std::optional<uint32_t> code = waitForExit(child, limitMs);
    if (!code) {
        (void)killProcess(&child);
        // Briefly, so that the killed child is gone before this returns.
        (void)waitForExit(child, 5'000);
        return plainError("did not end within " + std::to_string(limitMs) + " ms");
    }
    if (*code != 0) return exitStatusError(*code);
    return std::nullopt;
}

MaybeError runProcessWithin(const ProcessSpec& spec, uint32_t limitMs) {
    Result<ChildProcess> child = startProcess(spec);
    if (!child) return child.error();
    return waitWithin(*child, limitMs);
}

std::string collectOutput(const std::function<int64_t(char* buffer, size_t size)>& readSome) {
    constexpr size_t pieceSize = 1024 * 1024;
    std::vector<std::string> pieces;
    size_t total = 0;
    // Output of 1.5 MiB gives pieces of 1 MiB and 0.5 MiB; exactly 1 MiB gives a second, empty
    // piece, since only another read shows the end.
    for (bool ended = false; !ended;) {
        std::string piece;
        size_t used = 0;
        // Filled without being zeroed first: every byte kept is one that was read.
        piece.resize_and_overwrite(pieceSize, [&](char* buffer, size_t size) {
            // One read may give less than asked, so reads repeat until the piece is full.
            while (used < size) {
                const int64_t got = readSome(buffer + used, size - used);
                if (got <= 0) {
                    ended = true;
                    break;
                }
                used += static_cast<size_t>(got);
            }
            return used;
        });
        total += used;
        pieces.push_back(std::move(piece));
    }
    // The loop runs at least once, so a first piece exists; when alone it is moved out without a
    // copy.
    if (pieces.size() == 1) return std::move(pieces.front());
    std::string output;
    output.resize_and_overwrite(total, [&pieces](char* buffer, size_t) {
        size_t at = 0;
        for (const std::string& piece : pieces) {
            std::memcpy(buffer + at, piece.data(), piece.size());
            at += piece.size();
        }
        return at;
    });
    return output;
}

bool hasEnded(const ChildProcess& child) {
    // A limit of 0 only polls; a failed wait also reads as not ended.
    return waitForExit(child, 0).has_value();
}

}  // namespace pelluvia
