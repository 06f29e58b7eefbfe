#pragma once

#include <fstream>
#include <string>

class ErrorManagerKR;

// Shared by the call log and the self-test log: the checks and the open of
// openFile. Throws InternalException with the log's own codes.
void openLogStream(std::ofstream& stream, const ErrorManagerKR* errors, const std::string& path,
                   const std::string& mode);
