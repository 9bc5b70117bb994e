#pragma once

#include <QString>

#include <cstdint>

// The program's log: every message the program and Qt write (the pelto.* categories among them) goes, with its
// time, level and category, to a file in the user's data folder, and on to standard error as before. The file is
// bounded: past kMaxBytes it becomes the .1 file (an older .1 becomes .2, the oldest goes) and a new one begins.
// Each start writes a line with the program, its version, the system and the start time.
//
// What the program logs holds no secret by its own rules; as a last guard, a line that still looks as if it
// carried a token, a code or a secret in a URL parameter or a bearer header is written with that value masked.
namespace logfile {

constexpr std::int64_t kMaxBytes = 1024 * 1024;
constexpr int kKeptFiles = 2; // the current one and .1, .2 beside it

// Where the program keeps its log (created when missing): the user's data folder of the program.
QString defaultFolder();
// Starts writing to `folder`/pelto_vududed.log; true when the file could be opened (the messages still reach
// standard error when it cannot). Installing again moves the log to the new folder.
bool install(const QString& folder);
// The file written to now, or empty.
QString currentPath();
// Stops writing to the file and gives standard error back its messages alone.
void uninstall();

// The line as it would be written, secrets masked.
QString masked(QString line);

} // namespace logfile
