/*
 * Compresses a dump to gzip and reads one back, piece by piece, so memory use does not grow with
 * the dump. Both directions pass the plain text through a DumpScanner, which counts its bytes,
 * keeps its end and collects the databases it creates. The resulting summary therefore describes
 * the text itself, whichever way it went. Neither direction judges whether the dump is complete:
 * the caller passes the summary's last line to isCompletedDumpLine for that.
 */
#include "backup/dump_file.h"

#include <zlib.h>

#include <algorithm>

namespace pelluvia {

namespace {

constexpr size_t pieceSize = 1 << 20;
// A last line longer than the kept tail would lose its beginning, and with it the words
// isCompletedDumpLine looks for.
constexpr size_t tailSize = 4096;
constexpr std::string_view createDatabase = "CREATE DATABASE ";
// Longer than any CREATE DATABASE line of a dump: a name holds at most 64 characters.
constexpr size_t longestKeptLine = 1024;

// zlib's level 1: several times faster than the default and only a little larger on SQL text,
// so the backup keeps pace with the dump tool.
constexpr int compressionLevel = 1;
// 15 bits of window, plus 16: a gzip header and trailer instead of zlib's own.
constexpr int gzipWindowBits = 15 + 16;

}  // namespace

// Pieces may split the text anywhere, even inside a line: line_ and lineKept_ carry the unfinished
// line over to the next call.
void DumpScanner::add(std::string_view piece) {
    size_ += piece.size();
    if (piece.size() >= tailSize) {
        tail_.assign(piece.substr(piece.size() - tailSize));
    } else {
        tail_ += piece;
        // Trimming only past twice the size spares a move on each small piece: pieces of 1000
        // bytes grow the tail to 9000 before it is cut to 4096.
        if (tail_.size() > 2 * tailSize) tail_.erase(0, tail_.size() - tailSize);
    }
    while (!piece.empty()) {
        const size_t end = piece.find('\n');
        const std::string_view part = piece.substr(0, end);
        if (lineKept_) {
            line_ += part;
            // Compares only as much as has arrived: "CREATE DA" matches in its 9 characters and
            // waits for more, while "INSERT" fails and the rest of its line is skipped. This keeps
            // huge data rows from piling up in line_.
            const size_t compared = std::min(line_.size(), createDatabase.size());
            if (line_.compare(0, compared, createDatabase.substr(0, compared)) != 0 || line_.size() > longestKeptLine) {
                lineKept_ = false;
                line_.clear();
            }
        }
        // A line without its line end stays open, so its database is listed only once the line end
        // arrives.
        if (end == std::string_view::npos) break;
        endLine();
        piece.remove_prefix(end + 1);
    }
}

void DumpScanner::endLine() {
    if (lineKept_) {
        if (std::string name = createdDatabase(line_); !name.empty()) databases_.push_back(std::move(name));
    }
    line_.clear();
    lineKept_ = true;
}

// One line end is taken off first, or a dump ending in a newline would give an empty last line. An
// empty dump gives an empty string.
std::string DumpScanner::lastLine() const {
    std::string_view text = tail_;
    if (text.ends_with('\n')) text.remove_suffix(1);
    if (text.ends_with('\r')) text.remove_suffix(1);
    const size_t start = text.rfind('\n');
    return std::string(start == std::string_view::npos ? text : text.substr(start + 1));
}

// Only the beginning is compared, because the dump tool may add the date after it.
bool isCompletedDumpLine(std::string_view lastLine) {
    return lastLine.starts_with("-- Dump completed");
}

std::string createdDatabase(std::string_view line) {
    // CREATE DATABASE /*!32312 IF NOT EXISTS*/ `name` /*!40100 DEFAULT CHARACTER SET ... */;
    if (!line.starts_with(createDatabase)) return "";
    line.remove_prefix(createDatabase.size());
    // The first back-quote opens the name, which skips the conditional comment before it.
    const size_t open = line.find('`');
    if (open == std::string_view::npos) return "";
    std::string name;
    for (size_t i = open + 1; i < line.size(); ++i) {
        if (line[i] != '`') {
            name += line[i];
        } else if (i + 1 < line.size() && line[i + 1] == '`') {
            // A doubled back-quote stands for one inside the name: `a``b` gives a`b. A single one
            // ends the name.
            name += '`';
            ++i;
        } else {
            return name;
        }
    }
    return "";  // no closing back-quote
}

Result<DumpSummary> compressDump(const std::string& from, const std::string& to, const StopCheck& stopped) {
    Result<File> source = openForReading(from);
    if (!source) return std::unexpected(source.error());
    Result<File> target = createNewFile(to);
    if (!target) return std::unexpected(target.error());

    z_stream stream{};
    if (deflateInit2(&stream, compressionLevel, Z_DEFLATED, gzipWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return std::unexpected(plainError("could not start compressing"));
    }
    // Declared only after the stream has started, so that every return from here on frees zlib's
    // memory.
    struct End {
        z_stream& stream;
        ~End() { deflateEnd(&stream); }
    } end{stream};

    DumpScanner scanner;
    uint64_t compressed = 0;
    std::string input(pieceSize, '\0');
    std::string output(pieceSize, '\0');
    for (bool last = false; !last;) {
        if (stopped && stopped()) return std::unexpected(plainError("stopped"));
        const Result<size_t> got = source->read(input.data(), input.size());
        if (!got) return std::unexpected(got.error());
        // The empty read at the end still goes through the loop: that round has no input, but
        // Z_FINISH makes zlib write what it holds back and the gzip trailer.
        last = *got == 0;
        scanner.add(std::string_view(input.data(), *got));
        stream.next_in = reinterpret_cast<Bytef*>(input.data());
        stream.avail_in = static_cast<uInt>(*got);
        do {
            stream.next_out = reinterpret_cast<Bytef*>(output.data());
            stream.avail_out = static_cast<uInt>(output.size());
            deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
            const size_t produced = output.size() - stream.avail_out;
            if (MaybeError error = target->writeAll(std::string_view(output.data(), produced))) {
                return std::unexpected(*error);
            }
            compressed += produced;
        } while (stream.avail_out == 0);
    }
    // Success is reported only once the data is flushed to disk.
    if (MaybeError error = target->sync()) return std::unexpected(*error);
    return DumpSummary{scanner.size(), compressed, scanner.lastLine(), scanner.databases()};
}

// With plainOut null this only checks the file. Otherwise text is written before the checksum in
// the gzip trailer has been compared, so what plainOut received counts only when a summary comes
// back.
Result<DumpSummary> readCompressedDump(const std::string& path, const File* plainOut) {
    Result<File> source = openForReading(path);
    if (!source) return std::unexpected(source.error());
    z_stream stream{};
    if (inflateInit2(&stream, gzipWindowBits) != Z_OK) return std::unexpected(plainError("could not start reading " + path));
    struct End {
        z_stream& stream;
        ~End() { inflateEnd(&stream); }
    } end{stream};

    DumpScanner scanner;
    uint64_t compressed = 0;
    std::string input(pieceSize, '\0');
    std::string output(pieceSize, '\0');
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        const Result<size_t> got = source->read(input.data(), input.size());
        if (!got) return std::unexpected(got.error());
        // The file ran out before zlib saw the end of the gzip stream, as with a copy that was cut
        // short.
        if (*got == 0) return std::unexpected(plainError(path + " is incomplete: it ends before the backup does"));
        compressed += *got;
        stream.next_in = reinterpret_cast<Bytef*>(input.data());
        stream.avail_in = static_cast<uInt>(*got);
        // Until this piece is used up and zlib holds no more output for it.
        do {
            stream.next_out = reinterpret_cast<Bytef*>(output.data());
            stream.avail_out = static_cast<uInt>(output.size());
            status = inflate(&stream, Z_NO_FLUSH);
            // Z_BUF_ERROR only says that no progress was possible, as when the previous call
            // filled the output exactly and nothing was left. It ends the inner loop, and the next
            // piece is read.
            if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
                return std::unexpected(plainError(path + " is damaged: it is not a whole gzip file"));
            }
            const std::string_view produced(output.data(), output.size() - stream.avail_out);
            scanner.add(produced);
            if (plainOut != nullptr) {
                if (MaybeError error = plainOut->writeAll(produced)) return std::unexpected(*error);
            }
        } while (status == Z_OK && (stream.avail_in > 0 || stream.avail_out == 0));
    }
    return DumpSummary{scanner.size(), compressed, scanner.lastLine(), scanner.databases()};
}

}  // namespace pelluvia
