// Error names and texts, as the runtime reports them.

#include <cstring>
#include <string>

#include "cudahost/src/state.h"

namespace {

// Pairs a code with its enumerator spelling and the message text reported for it.
struct ErrorInfo {
    cudaError_t code;
    const char* name;
    const char* text;
};

// One table serves name lookup, message lookup and parsing by name, so a code added here becomes
// printable and parseable at once. Codes missing from it fall back to the defaults below.
constexpr ErrorInfo kErrors[] = {
    {cudaSuccess, "cudaSuccess", "no error"},
    {cudaErrorInvalidValue, "cudaErrorInvalidValue", "invalid argument"},
    {cudaErrorMemoryAllocation, "cudaErrorMemoryAllocation", "out of memory"},
    {cudaErrorInitializationError, "cudaErrorInitializationError", "initialization error"},
    {cudaErrorInvalidConfiguration, "cudaErrorInvalidConfiguration", "invalid configuration argument"},
    {cudaErrorInvalidPitchValue, "cudaErrorInvalidPitchValue", "invalid pitch argument"},
    {cudaErrorInvalidDevicePointer, "cudaErrorInvalidDevicePointer", "invalid device pointer"},
    {cudaErrorInvalidMemcpyDirection, "cudaErrorInvalidMemcpyDirection", "invalid copy direction for memcpy"},
    {cudaErrorInsufficientDriver, "cudaErrorInsufficientDriver",
     "CUDA driver version is insufficient for CUDA runtime version"},
    {cudaErrorNoDevice, "cudaErrorNoDevice", "no CUDA-capable device is detected"},
    {cudaErrorInvalidDevice, "cudaErrorInvalidDevice", "invalid device ordinal"},
    {cudaErrorInvalidResourceHandle, "cudaErrorInvalidResourceHandle", "invalid resource handle"},
    {cudaErrorNotReady, "cudaErrorNotReady", "device not ready"},
    {cudaErrorIllegalAddress, "cudaErrorIllegalAddress", "an illegal memory access was encountered"},
    {cudaErrorLaunchOutOfResources, "cudaErrorLaunchOutOfResources", "too many resources requested for launch"},
    {cudaErrorLaunchTimeout, "cudaErrorLaunchTimeout", "the launch timed out and was terminated"},
    {cudaErrorIllegalInstruction, "cudaErrorIllegalInstruction", "an illegal instruction was encountered"},
    {cudaErrorMisalignedAddress, "cudaErrorMisalignedAddress", "misaligned address"},
    {cudaErrorLaunchFailure, "cudaErrorLaunchFailure", "unspecified launch failure"},
    {cudaErrorUnknown, "cudaErrorUnknown", "unknown error"},
};

// A linear scan returns the first entry with the code, or null so that each caller picks its own
// fallback.
const ErrorInfo* find_error(cudaError_t code) {
    for (const auto& info : kErrors) {
        if (info.code == code) return &info;
    }
    return nullptr;
}

}  // namespace

// A code missing from the table yields "unrecognized error code".
const char* cudaGetErrorString(cudaError_t error) {
    const ErrorInfo* info = find_error(error);
    return info ? info->text : "unrecognized error code";
}

// A code missing from the table still reports the name cudaErrorUnknown, whatever its value.
const char* cudaGetErrorName(cudaError_t error) {
    const ErrorInfo* info = find_error(error);
    return info ? info->name : "cudaErrorUnknown";
}

namespace cudahost {
namespace detail {

// Accepts either an exact, case-sensitive enumerator name from the table or a plain decimal
// number. For example, "cudaErrorNotReady" yields that code and "700" yields 700. On failure,
// *code is left unchanged.
bool parse_error_code(const std::string& text, cudaError_t* code) {
    for (const auto& info : kErrors) {
        if (text == info.name) {
            *code = info.code;
            return true;
        }
    }
    // Signs, spaces and more than six digits are refused. Capping the length at six keeps the
    // value at or below 999999, so std::stoi cannot overflow. For example, "1234567" returns
    // false.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 6) {
        return false;
    }
    *code = static_cast<cudaError_t>(std::stoi(text));
    // A numeric code is accepted even when the table has no entry for it.
    return true;
}

// Codes that the device raises while a kernel runs (as opposed to refusing
// its launch): illegal address, timeout, and 715 to 720.
bool is_fault_code(cudaError_t code) { return code == 700 || code == 702 || (code >= 715 && code <= 720); }

}  // namespace detail
}  // namespace cudahost
