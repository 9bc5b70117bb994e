#pragma once

#include <QString>

#include <optional>

// The sign-in scheme (jp.pelto.vududed://) as the system knows it: the browser hands a sign-in's redirect to the
// program the system names for the scheme, which passes it to the running window (SingleInstance).
//
// On Linux the desktop entry claims the scheme and on macOS the bundle's property list, both when the program is
// installed: nothing is done at start. On Windows the installer writes the scheme's keys for the user, and the program
// checks them at every start, so that a copy unpacked from the zip, or moved, works too (url_scheme_windows.cpp).
namespace urlscheme {

inline const QString kScheme = QStringLiteral("jp.pelto.vududed");

enum class Outcome {
    notNeeded,  // the system learns of the scheme from the installed files (Linux, macOS)
    unchanged,  // the scheme already starts this program
    registered, // the scheme was missing, or started another program, and now starts this one
    failed,     // the keys could not be written (a line in the log says why)
};

// Makes the scheme start `program` (its full path) with the redirect as its argument. The copy the user started
// last owns the scheme: any copy would pass a redirect on to the running window, but one of the same version
// as that window understands it surely. `classesKey` is the key under HKEY_CURRENT_USER for the user's classes
// (tests name another).
Outcome ensureRegistered(const QString& program, const QString& classesKey = QStringLiteral("Software\\Classes"));

// The program the scheme starts now, as its command names it, or nothing.
std::optional<QString> registeredProgram(const QString& classesKey = QStringLiteral("Software\\Classes"));

} // namespace urlscheme
