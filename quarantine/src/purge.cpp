#include "quarantine/purge.hpp"

#include <cerrno>

#include "platform/platform.hpp"
#include "platform/walk.hpp"
#include "quarantine/file_store.hpp"

namespace kestrove {
namespace {

bool is_not_found(int code) { return code == ENOENT || code == ENOTDIR; }

}  // namespace

QResult<std::optional<fs::path>> existing_staged_dir(const std::optional<fs::path>& staged) {
  if (!staged) return std::optional<fs::path>();
  auto meta = current_platform().stat(*staged);
  if (!meta) {
    if (is_not_found(meta.error().code)) return std::optional<fs::path>();
    return fail_errno(meta.error().code);
  }
  return staged;
}

QResult<Manifest> purge(const fs::path& store_root, const Manifest& manifest) {
  Platform& platform = current_platform();

  // 1-2: only a stored entry with one of the two payload names.
  if (manifest.state != ManifestState::Quarantined && manifest.state != ManifestState::Purging) {
    return fail(ErrorKind::NotExclusive);
  }
  if (manifest.payload != kFilePayloadName && manifest.payload != kCursorPayloadName) {
    return fail(ErrorKind::OutsideAllowedRoot);
  }

  // 3-4, and nothing from the manifest may steer what is removed.
  auto entry = validate_manifest_paths(manifest, store_root);
  if (!entry) return fail(entry.error());
  const fs::path payload = *entry / manifest.payload;

  // 6: record the intent first, so an interrupted purge is accepted again.
  Manifest copy = manifest;
  copy.state = ManifestState::Purging;
  if (auto w = write_manifest(*entry, copy); !w) return fail(w.error());
  platform.crash_point("purge.after_purging_manifest");

  // 7: the staged transcript folder of a Cursor entry.
  if (copy.cursor) {
    auto staged = existing_staged_dir(copy.cursor->staged_transcript_dir);
    if (!staged) return fail(staged.error());
    if (*staged) {
      if (auto v = validate_staged_dir(**staged, copy.cursor->projects_root); !v) return fail(v.error());
      if (auto r = remove_tree(**staged); !r) return fail_errno(r.error().code);
      copy.cursor->staged_transcript_dir.reset();
      platform.crash_point("purge.after_staged_removed");
    }
  }

  // 8: only "no such file" means the payload is already gone.
  auto present = platform.stat(payload);
  if (!present && !is_not_found(present.error().code)) return fail_errno(present.error().code);
  if (present) {
    // 9: a payload that no longer matches its digest is never deleted.
    auto meta = platform.lstat(payload);
    if (!meta) return fail_errno(meta.error().code);
    if (auto k = check_link_test(*meta, ExpectKind::File); !k) return fail(k.error());
    auto digest = blake3_file_hex(payload);
    if (!digest) return fail(digest.error());
    if (*digest != manifest.blake3) return fail(ErrorKind::VerifyFailed);
    if (auto r = remove_file_forced(payload); !r) return fail(r.error());
    platform.crash_point("purge.after_payload_unlink");
  }
  // The removal must be durable before `purged` is; also after a purge that died just after it.
  if (auto s = platform.fsync_dir(*entry); !s) return fail_errno(s.error().code);
  platform.crash_point("purge.after_entry_dir_fsync");

  // 10
  copy.state = ManifestState::Purged;
  if (auto w = write_manifest(*entry, copy); !w) return fail(w.error());
  return copy;
}

}  // namespace kestrove
