// The launcher's console output. Text is UTF-8; on a real console it is written as UTF-16 in
// pieces of at most 16000 units, elsewhere (a pipe or a file) the bytes go out unchanged.
// Failed writes are ignored.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pelluvia {

// Makes a console that has gone harmless: on POSIX a write to a pipe whose reader has ended
// (`... | tee log` after a Ctrl+C) then fails and is dropped instead of ending the launcher
// through SIGPIPE. Children still start with SIGPIPE at its default. Nothing to do on Windows.
void ignoreLostConsole();

// Writes `text` to standard output as it is; to `elsewhere` instead once that is set.
void consoleWrite(std::string_view text);

// For a program that has no console (a Windows service): every console write from now on goes
// to `to` instead. Set once, before any second thread exists.
void sendConsoleElsewhere(std::function<void(std::string_view text)> to);

// The replacement that sendConsoleElsewhere set; empty while the console is used.
const std::function<void(std::string_view text)>& consoleReplacement();
// Writes `line` and a line feed.
void printLine(std::string_view line = {});

// Turns a stream of UTF-8 writes into UTF-16 pieces for the console. A character split between
// two writes is held back and completed by the next; invalid bytes become U+FFFD.
class ConsoleEncoder {
public:
    static constexpr size_t maxPieceUnits = 16000;
    // The UTF-16 pieces to write for `bytes`, each at most maxPieceUnits long and never ending
    // in the middle of a surrogate pair.
    std::vector<std::u16string> encode(std::string_view bytes);

private:
    std::string pending_;  // the start of a character whose remaining bytes have not come yet
};

}  // namespace pelluvia
