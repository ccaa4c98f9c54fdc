#pragma once
// The session library: discovery of the assistants' sessions and the recoverable store.
#include "quarantine/codex_scan.hpp"
#include "quarantine/cursor_db.hpp"
#include "quarantine/cursor_probe.hpp"
#include "quarantine/cursor_scan.hpp"
#include "quarantine/db_rules.hpp"
#include "quarantine/errors.hpp"
#include "quarantine/jsonl_scanner.hpp"
#include "quarantine/line_reader.hpp"
#include "quarantine/manifest.hpp"
#include "quarantine/purge.hpp"
#include "quarantine/session.hpp"
#include "quarantine/store_time.hpp"
