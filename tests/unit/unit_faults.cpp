// Fault messages, the base exception and teardown logging.
#include <gtest/gtest.h>

#include <ace/Log_Msg.h>

#include <algorithm>
#include <clocale>
#include <sstream>
#include <stdexcept>
#include <string>

#include "platform/CharacterSets.h"
#include "support/FaultTranslation.h"
#include "support/TeardownLog.h"
#include "support/UQ_Exception.h"

using namespace RADOZEZ;

namespace {

TEST(FaultMessage, NamesAddressAndCode) {
    struct Case {
        uint32_t code;
        uint64_t address;
        const wchar_t* message;
    };
    // The code is printed in decimal, so 0xC0000005 reads 3221225477. The address is printed as
    // eight lower-case hex digits taken from its low 32 bits: 0x7ffe12345678ABCD becomes
    // 0x5678abcd, and 0x10 is padded to 0x00000010. The codes 0 and 0xFFFFFFFF have names of their
    // own, while an unknown code gets the general text, whose spelling is part of the expected
    // value.
    const Case cases[] = {
        {0xC0000005u, 0x00401a2fu,
         L"EXCEPTION_ACCESS_VIOLATION\n address:\t0x00401a2f code:\t\t3221225477"},
        {0xC0000094u, 0x7ffe12345678ABCDull,
         L"EXCEPTION_INT_DIVIDE_BY_ZERO\n address:\t0x5678abcd code:\t\t3221225620"},
        {0x00000000u, 0, L"EXCEPTION_CONTINUE_SEARCH\n address:\t0x00000000 code:\t\t0"},
        {0xFFFFFFFFu, 0xFFFFFFFFu,
         L"EXCEPTION_CONTINUE_EXECUTION\n address:\t0xffffffff code:\t\t4294967295"},
        {0xE06D7363u, 0x10u,
         L"unspecified Structed exception.\n address:\t0x00000010 code:\t\t3765269347"},
    };
    for (const auto& c : cases) EXPECT_EQ(FaultMessage(c.code, c.address), c.message) << c.code;
}

TEST(FaultMessage, CodeTable) {
    // The last two rows have no name although they sit right beside named codes: 0xC0000007 lies
    // between 0xC0000006 and 0xC0000008, and 0x80000000 comes just before 0x80000001. A lookup by
    // range instead of by exact value would fail here.
    const struct {
        uint32_t code;
        const wchar_t* name;
    } cases[] = {
        {0x00000001u, L"EXCEPTION_EXECUTE_HANDLER"},
        {0x0000000Fu, L"EXCEPTION_MAXIMUM_PARAMETERS"},
        {0x80000001u, L"EXCEPTION_GUARD_PAGE"},
        {0x80000002u, L"EXCEPTION_DATATYPE_MISALIGNMENT"},
        {0x80000003u, L"EXCEPTION_BREAKPOINT"},
        {0x80000004u, L"EXCEPTION_SINGLE_STEP"},
        {0xC0000006u, L"EXCEPTION_IN_PAGE_ERROR"},
        {0xC0000008u, L"EXCEPTION_INVALID_HANDLE"},
        {0xC000001Du, L"EXCEPTION_ILLEGAL_INSTRUCTION"},
        {0xC0000025u, L"EXCEPTION_NONCONTINUABLE_EXCEPTION"},
        {0xC0000026u, L"EXCEPTION_INVALID_DISPOSITION"},
        {0xC000008Cu, L"EXCEPTION_ARRAY_BOUNDS_EXCEEDED"},
        {0xC000008Du, L"EXCEPTION_FLT_DENORMAL_OPERAND"},
        {0xC000008Eu, L"EXCEPTION_FLT_DIVIDE_BY_ZERO"},
        {0xC000008Fu, L"EXCEPTION_FLT_INEXACT_RESULT"},
        {0xC0000090u, L"EXCEPTION_FLT_INVALID_OPERATION"},
        {0xC0000091u, L"EXCEPTION_FLT_OVERFLOW"},
        {0xC0000092u, L"EXCEPTION_FLT_STACK_CHECK"},
        {0xC0000093u, L"EXCEPTION_FLT_UNDERFLOW"},
        {0xC0000095u, L"EXCEPTION_INT_OVERFLOW"},
        {0xC0000096u, L"EXCEPTION_PRIV_INSTRUCTION"},
        {0xC00000FDu, L"EXCEPTION_STACK_OVERFLOW"},
        {0xC0000007u, L"unspecified Structed exception."},
        {0x80000000u, L"unspecified Structed exception."},
    };
    // FaultCodeName returns a pointer, so the characters are compared and not the addresses.
    for (const auto& c : cases) EXPECT_STREQ(FaultCodeName(c.code), c.name) << c.code;
}

TEST(InvalidParameter, MessageAndItsBound) {
    // A null expression gives a fixed sentence without the "Expression: " prefix.
    EXPECT_EQ(InvalidParameterMessage(nullptr), L"call function error.");
    EXPECT_EQ(InvalidParameterMessage(L"(buffer != NULL)"), L"Expression: (buffer != NULL)");
    const std::wstring longExpression(1000, L'e');
    const std::wstring cut = InvalidParameterMessage(longExpression.c_str());
    // The bound covers the whole message: 12 characters of "Expression: " and 587 of the
    // expression make 599, so the remaining 413 are dropped.
    EXPECT_EQ(cut.size(), 599u);
    EXPECT_EQ(cut, L"Expression: " + std::wstring(587, L'e'));
}

TEST(Translators, ThrowTheDesignedValues) {
    try {
        SimpleSeTranslator(0xC0000094u, 0x1234);
        // Reached only if the translator returns instead of throwing.
        FAIL();
    } catch (const wchar_t* text) {
        EXPECT_STREQ(text, L"check an system error or special error.");
    }
    const struct {
        void (*raise)();
        std::wstring message;
    } cases[] = {
        {[] { SeTranslator(0xC0000094u, 0xdeadbeef); },
         L"EXCEPTION_INT_DIVIDE_BY_ZERO\n address:\t0xdeadbeef code:\t\t3221225620"},
        {[] { InvalidParameterHandler(nullptr); }, L"call function error."},
        {[] { InvalidParameterHandler(L"x"); }, L"Expression: x"},
        {[] { PurecallHandler(); }, L"In _purecall_handler."},
    };
    for (const auto& c : cases) {
        try {
            c.raise();
            // Records the failure and lets the loop go on to the remaining cases, where FAIL would
            // leave the test.
            ADD_FAILURE();
        } catch (const UQ_Exception& e) {
            EXPECT_EQ(e.message, c.message);
            // These handlers know only the message, so the place of the raise stays empty and the
            // line is 0.
            EXPECT_EQ(e.file, L"");
            EXPECT_EQ(e.function, L"");
            EXPECT_EQ(e.line, 0);
        }
    }
    // Nothing to install on this platform; the calls must be harmless.
    InstallSimpleTranslator();
    InstallTeardownTranslators();
}

TEST(UQException, TextCopyAndMove) {
    UQ_Exception original(L"broken", L"a.cpp", L"f", 12);
    // GetText is the message with a newline added, and an empty message still gives the newline.
    EXPECT_EQ(original.GetText(), L"broken\n");
    // The catch place is separate from the raise place given to the constructor, and stays empty
    // until SetCatchPlace is called.
    EXPECT_EQ(original.catchFile, L"");
    EXPECT_EQ(original.catchLine, 0);
    EXPECT_EQ(UQ_Exception(L"", L"", L"", 0).GetText(), L"\n");
    // what() is the standard exception's own.
    EXPECT_STREQ(original.what(), std::exception().what());

    // Set before copying, so that the copy is checked with a different value in each of the seven
    // fields.
    original.SetCatchPlace(L"b.cpp", L"g", 34);
    const UQ_Exception copy(original);
    EXPECT_EQ(copy.message, L"broken");
    EXPECT_EQ(copy.file, L"a.cpp");
    EXPECT_EQ(copy.function, L"f");
    EXPECT_EQ(copy.line, 12);
    EXPECT_EQ(copy.catchFile, L"b.cpp");
    EXPECT_EQ(copy.catchFunction, L"g");
    EXPECT_EQ(copy.catchLine, 34);

    const UQ_Exception moved(std::move(original));
    EXPECT_EQ(moved.message, L"broken");
    EXPECT_EQ(moved.catchFunction, L"g");
    EXPECT_EQ(moved.catchLine, 34);
    // The move has to leave the source's strings empty. The standard promises only a valid state
    // for a moved-from string, so this is a rule of the class. The line number is a plain integer,
    // which moving merely copies, so it is still 12.
    EXPECT_EQ(original.message, L"");
    EXPECT_EQ(original.file, L"");
    EXPECT_EQ(original.function, L"");
    EXPECT_EQ(original.catchFile, L"");
    EXPECT_EQ(original.catchFunction, L"");
    EXPECT_EQ(original.line, 12);
}

// ACE's %D: "2026-12-22 16:43:03.862670".
bool StartsWithTimeStamp(const std::string& text) {
    // A 'd' stands for a digit and the other characters stand for themselves. The shape is 26
    // characters long, the same 26 the label test cuts off before comparing.
    const std::string shape = "dddd-dd-dd dd:dd:dd.dddddd";
    if (text.size() < shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        // At a 'd' the text must have a digit; elsewhere it must have the very character of the
        // shape.
        if (shape[i] == 'd' ? !digit : text[i] != shape[i]) return false;
    }
    return true;
}

// Captures what ACE logs on this thread.
class TeardownLogging : public ::testing::Test {
protected:
    // Redirects this thread's logger to captured_: the old stream is remembered, stream output is
    // switched on and standard error is switched off, so that the test output stays free of
    // expected error lines.
    void SetUp() override {
        log_ = ACE_LOG_MSG;
        savedStream_ = log_->msg_ostream();
        log_->msg_ostream(&captured_);
        log_->set_flags(ACE_Log_Msg::OSTREAM);
        log_->clr_flags(ACE_Log_Msg::STDERR);
    }
    void TearDown() override {
        log_->clr_flags(ACE_Log_Msg::OSTREAM);
        log_->set_flags(ACE_Log_Msg::STDERR);
        // captured_ is destroyed with the fixture, so the logger must get its former stream back
        // before that or it would keep a dangling pointer.
        log_->msg_ostream(savedStream_);
    }
    std::string Captured() { return captured_.str(); }

    // A made-up place: these values do not match this source file, so finding them later proves
    // they came from the guard's argument.
    static constexpr TeardownPlace kPlace{"Guarded.cpp", "NS::CGuarded::Step", 77};
    ACE_Log_Msg* log_ = nullptr;
    ACE_OSTREAM_TYPE* savedStream_ = nullptr;
    std::ostringstream captured_;
};

TEST_F(TeardownLogging, EachKindOfFailureHasItsLabel) {
    // The label depends on what is thrown: error4 for UQ_Exception, error5 for other standard
    // exceptions with their what() text, and error6 with a fixed text for anything else, wide
    // strings included. In the first row U+4E2D must come out as its UTF-8 bytes e4 b8 ad.
    const struct {
        void (*raise)();
        std::string line;  // after the time stamp
    } cases[] = {
        {[] { throw UQ_Exception(L"disk \u4e2d gone", L"x.cpp", L"X", 3); },
         ": error4, disk \xe4\xb8\xad gone\n \n"},
        {[] { throw std::runtime_error("bad thing"); }, ": error5, bad thing\n \n"},
        {[] { throw std::bad_alloc(); }, ": error5, std::bad_alloc\n \n"},
        {[] { throw 42; }, ": error6, Unexpected error.\n \n"},
        {[] { throw L"wide"; }, ": error6, Unexpected error.\n \n"},
    };
    // A null argument only asks for the current locale. The answer is copied into a string because
    // a later setlocale call may overwrite the returned buffer.
    const std::string localeBefore = std::setlocale(LC_ALL, nullptr);
    for (const auto& c : cases) {
        // Empties the capture, so each case is compared with its own line alone.
        captured_.str("");
        EXPECT_FALSE(GuardTeardown(kPlace, c.raise));
        const std::string text = Captured();
        EXPECT_TRUE(StartsWithTimeStamp(text)) << text;
        // Skips the 26 characters of the time stamp. The min keeps substr from throwing when less
        // than that was logged, so the case fails with a comparison instead.
        EXPECT_EQ(text.substr(std::min<size_t>(26, text.size())), c.line);
    }
    EXPECT_EQ(std::setlocale(LC_ALL, nullptr), localeBefore);
}

TEST_F(TeardownLogging, CatchPlaceIsTheGuardsAndNothingLoggedOnSuccess) {
    EXPECT_TRUE(GuardTeardown(kPlace, [] {}));
    EXPECT_EQ(Captured(), "");

    UQ_Exception seen(L"", L"", L"", 0);
    try {
        throw UQ_Exception(L"m", L"raise.cpp", L"R", 5);
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        // Logging writes the guard's place into the exception that the pointer refers to.
        // Rethrowing the same pointer afterwards is how the test gets to see it.
        LogTeardownFailure(kPlace, failure);
        try {
            std::rethrow_exception(failure);
        } catch (const UQ_Exception& e) {
            seen = e;
        }
    }
    EXPECT_EQ(seen.catchFile, L"Guarded.cpp");
    EXPECT_EQ(seen.catchFunction, L"NS::CGuarded::Step");
    EXPECT_EQ(seen.catchLine, 77);
    // Setting the catch place leaves the place of the raise alone.
    EXPECT_EQ(seen.file, L"raise.cpp");
    EXPECT_NE(Captured().find(": error4, m\n \n"), std::string::npos);
}

TEST_F(TeardownLogging, TheLogLineCarriesTheGuardsPlace) {
    log_->set_flags(ACE_Log_Msg::VERBOSE_LITE);
    captured_.str("");
    GuardTeardown(kPlace, [] { throw 1; });
    // Cleared here because TearDown does not touch this flag, and before the checks so that it
    // cannot leak into later tests.
    log_->clr_flags(ACE_Log_Msg::VERBOSE_LITE);
    // VERBOSE_LITE puts the priority in front of the message.
    EXPECT_NE(Captured().find("LM_ERROR"), std::string::npos) << Captured();
    // The logger holds the file and line of the last record, which must be the guard's and not
    // those of the logging code.
    EXPECT_EQ(log_->linenum(), 77);
    EXPECT_STREQ(log_->file(), "Guarded.cpp");
}

}  // namespace
