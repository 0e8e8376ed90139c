#pragma once
// The frame of ZP4: banner, argument stage, console steps, the sessions' start and wait, and
// the exit code. The only place that ends the program early: sessions that do not end after
// a stop request are left behind here.

#include <string>

// The program; returns the exit code (a session's error code, or 1000..1006).
int Zp4Main(int argc, const char *const *argv);

void PrintBanner();

// "ZP4 2.67 (T3947 1.0.0)": the program's version and the version of the package it comes
// with, as --version prints it.
std::string Zp4VersionLine();
