/*
 * Builds the client programs' command lines and decodes the values they print in batch mode.
 */
#include "server/db_client.h"

#include "server/layout.h"

namespace pelluvia {

std::vector<std::string> databaseClientArguments(std::string_view port) {
    return {"-h" + std::string(LaunchLayout::dbHost), "-P" + std::string(port), "-u" + std::string(LaunchLayout::dbUser)};
}

ProcessSpec databaseClientSpec(const std::string& program, const std::vector<std::string>& options,
                               std::string_view port, const std::vector<std::string>& arguments) {
    ProcessSpec spec;
    spec.program = program;
    spec.arguments = options;
    const std::vector<std::string> reach = databaseClientArguments(port);
    spec.arguments.insert(spec.arguments.end(), reach.begin(), reach.end());
    spec.arguments.insert(spec.arguments.end(), arguments.begin(), arguments.end());
    return spec;
}

std::string unescapeBatchValue(std::string_view value) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        // A backslash that ends the value has nothing to escape and is kept as it is.
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        // Stepping over the escaped character here stops it from starting an escape itself: two
        // backslashes and a "t" give one backslash and a "t", not a tab.
        const char next = value[++i];
        out += next == 't' ? '\t' : next == 'n' ? '\n' : next == '0' ? '\0' : next;
    }
    return out;
}

}  // namespace pelluvia
