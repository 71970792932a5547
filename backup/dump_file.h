// Dump files: compressing a finished dump into gzip format (zlib), and reading a compressed one
// back to check it and to find what it holds.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/files.h"

namespace pelluvia {

// Follows a dump's text as it passes by in pieces: keeps its last line and the names of the
// databases it creates ("CREATE DATABASE ... `name`" lines, as the dump tool writes them).
class DumpScanner {
public:
    void add(std::string_view piece);
    // The last line, without its line break (a final line break ends the last line).
    std::string lastLine() const;
    const std::vector<std::string>& databases() const { return databases_; }
    uint64_t size() const { return size_; }

private:
    void endLine();

    std::string line_;      // the line under way, kept only while it may be a CREATE DATABASE line
    bool lineKept_ = true;  // false once the line under way cannot be one
    std::string tail_;      // the last bytes seen, enough for the last line
    std::vector<std::string> databases_;
    uint64_t size_ = 0;
};

// True for the last line of a dump that ran to its end.
bool isCompletedDumpLine(std::string_view lastLine);

// The database name of a "CREATE DATABASE" line of a dump, or "" when the line is not one.
std::string createdDatabase(std::string_view line);

// What compressing or reading a dump saw.
struct DumpSummary {
    uint64_t plainSize = 0;       // the dump's own bytes
    uint64_t compressedSize = 0;  // the gzip file's bytes
    std::string lastLine;
    std::vector<std::string> databases;
};

// Asked between pieces; true ends the work with the error "stopped".
using StopCheck = std::function<bool()>;

// Compresses the dump `from` into the gzip file `to`, a new file (createNewFile: never one
// already there, never through a link), and makes it reach the disk.
Result<DumpSummary> compressDump(const std::string& from, const std::string& to, const StopCheck& stopped = {});

// Reads the gzip file `path` to its end, checking that it is whole; writes the dump's text to
// `plainOut` when it is given. A damaged or cut-off file gives an error that says so.
Result<DumpSummary> readCompressedDump(const std::string& path, const File* plainOut = nullptr);

}  // namespace pelluvia
