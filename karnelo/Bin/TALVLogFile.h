// The signing log: one Base64 line per event ("[time][user][serial][event]\r\n") in two files that take turns
// at about 600 KB each, in a folder of the user's own (mode 0700, files 0600, never followed through a link).
#pragma once

#include <cstddef>
#include <string>

namespace OS {

class CTokraLog {
 public:
  static constexpr long SWITCH_SIZE = 614399;  // a file of at most this size still takes records
  static constexpr size_t RECORD_MAX = 2048;
  enum Event { EVENT_INSERT = 0, EVENT_REMOVE = 1, EVENT_SIGN = 2 };

  // Chooses the file to write (creating the folder and both files when missing, emptying the older one when
  // both are full) and puts its path into path (room bytes); false when that fails.
  static bool Init(char* path, size_t room);
  // Appends one record for the serial (cut to 16 characters); failures drop the record silently.
  static void WriteLog(int event, const char* serial);
  static bool IsFileEXist(const char* path);
  // The folder: the sign_log_dir setting, else $XDG_STATE_HOME/talv/.TALVUkeyLog (~/.local/state).
  static std::string Folder();
  // The record text of an event at the given local time (milliseconds included).
  static std::string RecordText(const struct tm& local, int milliseconds, const char* user, const char* serial,
                                int event);
};

}  // namespace OS
