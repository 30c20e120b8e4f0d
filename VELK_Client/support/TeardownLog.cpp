/*
 * Writes a failure caught during teardown to ACE's logger at error priority. LogTeardownFailure
 * rethrows the captured exception to learn its type, brings it into the form of a UQ_Exception and
 * hands it to LogError; error4, error5 or error6 in the format tells which kind it was.
 */
#include "support/TeardownLog.h"

#include <ace/Log_Msg.h>

#include "platform/CharacterSets.h"
#include "support/RuntimeStrings.h"
#include "support/UQ_Exception.h"

namespace RADOZEZ {

namespace {

// As ACE_ERROR expands. The text goes as UTF-8 through %s: %W would cut
// non-ASCII text in the C locale, and the library never sets a locale.
void LogError(const TeardownPlace& place, const char* format, const UQ_Exception& failure) {
    const std::string text = WideToUtf8(failure.GetText());
    ACE_Log_Msg* log = ACE_LOG_MSG;
    log->conditional_set(place.file, place.line, -1, ACE_Log_Msg::last_error_adapter());
    log->log(LM_ERROR, format, text.c_str());
}

// A failure that names no place of its own gets the guard's place as both raising and catching
// place.
UQ_Exception AtGuard(const TeardownPlace& place, std::wstring message) {
    const std::wstring file = SystemText(place.file);
    const std::wstring function = SystemText(place.function);
    UQ_Exception failure(std::move(message), file, function, place.line);
    failure.SetCatchPlace(file, function, place.line);
    return failure;
}

}  // namespace

void LogTeardownFailure(const TeardownPlace& place, std::exception_ptr failure) {
    // Rethrowing a null pointer is undefined, so that case is logged before the try block.
    if (!failure) {
        LogError(place, "%D: error6, %s \n", AtGuard(place, L"Unexpected error."));
        return;
    }
    try {
        std::rethrow_exception(failure);
    } catch (UQ_Exception& caught) {
        // This handler must stand before the one for std::exception, its base class. The raising
        // place is kept and only the catching place is filled in.
        caught.SetCatchPlace(SystemText(place.file), SystemText(place.function), place.line);
        LogError(place, "%D: error4, %s \n", caught);
    } catch (const std::exception& caught) {
        LogError(place, "%D: error5, %s \n", AtGuard(place, SystemText(caught.what())));
    } catch (...) {
        LogError(place, "%D: error6, %s \n", AtGuard(place, L"Unexpected error."));
    }
}

}  // namespace RADOZEZ
