#pragma once

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

namespace testbed {

// A journal of what a stand-in saw and did: one JSON object a line, appended and flushed as it
// is written so that a reader always sees every event that has already happened.
class Journal {
public:
    // Opens the file for appending; throws std::runtime_error naming it when it cannot.
    explicit Journal(const std::string& file);
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;
    ~Journal();

    // Writes {"time": <now>, <fields>...}; a failure is reported on stderr and returned as false.
    bool write(const nlohmann::ordered_json& fields);

private:
    std::string file_name_;
    std::FILE* file_;
};

// The current time as seconds since the epoch with exactly six decimals, in JSON number form.
// A double would lose the last digits of the microseconds, so the text is made by hand.
std::string journal_time();

} // namespace testbed
