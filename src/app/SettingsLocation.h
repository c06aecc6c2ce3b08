#pragma once

#include <QProcessEnvironment>
#include <QString>

// Where Lodrin.ini and TextExt.txt live.
//
// A copy whose executable lies below /usr, /opt or /bin was installed there by a package or by
// `cmake --install`: that directory is shared and not the user's to write, so each user keeps
// the files in $XDG_CONFIG_HOME/lodrin (~/.config/lodrin when XDG_CONFIG_HOME is unset, empty or
// relative), root included. Any other copy is portable and keeps them beside its executable.
//
// The decision is made on the executable's real directory, symbolic links resolved: a link in
// ~/bin to an installed executable is an installed copy, a link in /usr/local/bin to a build
// folder is not. (The program directory the window uses is already the real one: the system
// reports the executable's resolved path.)
//
// LODRIN_STAGING_ROOT names a directory that stands for "/" in this decision, as DESTDIR does for
// `cmake --install`: an executable staged at <root>/usr/bin is judged as /usr/bin. The install
// test uses it to run a staged copy as an installed one. It never makes a copy below the real
// /usr, /opt or /bin portable.

// Whether an executable in realProgramDirectory (absolute, links resolved, no trailing "/") is an
// installed copy. Pure: reads only its arguments.
bool IsInstalledCopy(const QString& realProgramDirectory, const QProcessEnvironment& environment);

// The per-user settings directory of an installed copy: $XDG_CONFIG_HOME/lodrin when that is an
// absolute path, else $HOME/.config/lodrin. Pure: reads only environment.
QString UserSettingsDirectory(const QProcessEnvironment& environment);

// The full path of the settings file fileName for the program in programDirectory (the
// executable's directory, "" for the root): decides with this process's environment on the
// directory's real path. For an installed copy, creates the missing levels of the user's
// settings directory with mode 0700 (HOME unset: the account's home from the password
// database); a portable copy gets programDirectory + "/" + fileName, unchanged.
QString SettingsFilePathFor(const QString& programDirectory, const QString& fileName);
