#pragma once
// The C library's locale for a program whose file names are UTF-8 whatever the environment says.

namespace platform {

// Takes the locale from the environment (setlocale(LC_ALL, "")) and, when its character codeset is
// not UTF-8 (no LANG at all in containers, CI and `env -i`, or a legacy one), sets LC_CTYPE to
// C.UTF-8, so that file names pass the locale's conversions (mbstowcs, wcstombs, iconv's "")
// intact. Numbers and system messages stay in the "C" form, so logs, arguments and files do not
// change with the user's language. Call it first thing in main, and again after anything that
// resets the locale (a QApplication sets LC_ALL from the environment). Not thread-safe: call it
// before other threads start. True when LC_CTYPE is UTF-8 afterwards.
bool EnsureUtf8Locale();

}  // namespace platform
