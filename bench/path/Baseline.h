// The straightforward path loader, reading with fscanf and printing with
// printf one value at a time: the yardstick for the world library's loader.
#pragma once

// Loads and prints a well-formed path file as WorldState::loadPath does.
// Faulty files are only detected (result 1), not described.
int baselineLoadPath(const char* fileName);
