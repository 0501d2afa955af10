#pragma once
// Helpers shared by the files of this component.
#include <string>

namespace pennoak::du2doro {

// The extension, lower-cased (".xlsx"), "" when none.
std::string lower_ext(const std::string& path);

// Flushes a written file to the disk; the system's error number, 0 when done.
int sync_file(const std::string& path);
// Flushes the folder holding `path`, so that a rename in it survives a power cut.
void sync_folder_of(const std::string& path);

// Test builds only: a fault at a named point of the save ("" in shipped builds).
bool fault_at(const char* point);

}  // namespace pennoak::du2doro
