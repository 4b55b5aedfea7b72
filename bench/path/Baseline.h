// The straightforward path loader, reading with fscanf and printing with
// printf one value at a time: the yardstick for the world library's loader.
#pragma once

// Loads and prints a well-formed path file as WorldState::loadPath does.
// Faulty files are only detected (result 1), not described.
int baselineLoadPath(const char* fileName);

// The single-thread floor of the same job: the whole file read at once, each token converted
// by std::from_chars and printed by the library's exact integer formatter into one buffer,
// without the loader's checks, messages or bounded memory. Faulty files give 1.
int floorLoadPath(const char* fileName);
