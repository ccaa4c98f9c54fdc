#pragma once
// What a frame does with each message of the three channels, and the status texts they write.
#include <span>
#include <string>
#include <string_view>

#include "app/main_app.hpp"
#include "quarantine/jsonl_scanner.hpp"

namespace kestrove {

// short_id (the library's, shared with the scanner's untitled label) comes with it.
// At most three texts joined with "；".
std::string join_failure_texts(std::span<const std::string> texts);

void apply_scan_result(MainApp& app, ScanResult result);
void apply_progress(MainApp& app, ProgressUpdate update);
void apply_operation_result(MainApp& app, const OperationResult& result);

}  // namespace kestrove
