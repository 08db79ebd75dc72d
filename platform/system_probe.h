// Facts about the running operating system, as the manifest service wants them.
// Each call asks the system afresh and returns at once; nothing is cached or owned.
#pragma once

// True when this build runs on Windows, where the Vista version rule applies.
bool IsWindowsSystem();

// The operating system's version numbers, as the toolkit reports them.
void QueryOsVersion(int* major, int* minor);

// Whether the operating system is 64-bit. A 32-bit Windows build asks IsWow64Process,
// looked up by name; a missing function or a failed call gives false.
bool QueryIs64BitSystem();
