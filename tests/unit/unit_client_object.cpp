// The client object's lifetime and error state, as a host sees them.
#include <gtest/gtest.h>

#include "VELK_Cmd.h"
#include "client/ClientInternals.h"
#include "fixtures/ClientHandle.h"

namespace {

using VELK::CVELK_Cmd;
using velk_test::Client;
using velk_test::NewClient;

TEST(ClientObject, InstancesAreIndependent) {
    Client a = NewClient();
    Client b = NewClient();
    ASSERT_NE(a.get(), b.get());

    // An argument failure on one object leaves the other's state alone.
    EXPECT_EQ(a->dir(L"", 1, L"", L"", L"D:\\"), L"");
    EXPECT_EQ(a->GetErrorNumber(), 22);
    EXPECT_EQ(a->GetLastError1(), L"invalid argument");
    EXPECT_EQ(b->GetErrorNumber(), 0);
    EXPECT_EQ(b->GetLastError1(), L"");
    EXPECT_NE(&VELK::ClientInternals::Channel(*a), &VELK::ClientInternals::Channel(*b));
}

TEST(ClientObject, NewObjectState) {
    Client c = NewClient();
    EXPECT_EQ(c->GetDataPort(), 0);
    EXPECT_EQ(c->GetErrorNumber(), 0);
    EXPECT_EQ(c->GetLastError1(), L"");
    EXPECT_EQ(c->GetLoadState(0), nullptr);
    EXPECT_EQ(c->GetLoadState(1), nullptr);
    EXPECT_EQ(c->GetLoadState(-1), nullptr);
    EXPECT_EQ(VELK::ClientInternals::Channel(*c).timeout.sec(), 30);
}

TEST(ClientObject, ReleaseOfNullReturns) {
    CVELK_Cmd::Release(nullptr);
    // ACE's count stays balanced: a further pair still works.
    Client c = NewClient();
    EXPECT_EQ(c->GetErrorNumber(), 0);
}

TEST(ClientObject, GetSpaceClearsTheErrorState) {
    Client c = NewClient();
    c->dir(L"127.0.0.1", -1, L"", L"", L"D:\\");
    ASSERT_EQ(c->GetErrorNumber(), 22);
    c->getSpace(L"127.0.0.1", 1, L"", L"", L"D:\\");
    EXPECT_EQ(c->GetErrorNumber(), 0);
    EXPECT_EQ(c->GetLastError1(), L"");
}

TEST(ClientObject, GetLastErrorHandsOutACopy) {
    Client c = NewClient();
    c->mk(L"127.0.0.1", -1, L"", L"", L"D:\\x", false);
    wchar_t* text = nullptr;
    EXPECT_EQ(c->GetLastError(text), 22);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, L"mk function detection an invalidate argument");
    delete[] text;

    c->getSpace(L"127.0.0.1", 1, L"", L"", L"");
    text = nullptr;
    EXPECT_EQ(c->GetLastError(text), 0);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text[0], L'\0');
    delete[] text;
}

TEST(ClientObject, LogInClearsErrorStateButNotSystemIndicators) {
    Client c = NewClient();
    c->dir(L"", 1, L"", L"", L"x");
    ASSERT_EQ(c->GetErrorNumber(), 22);
    errno = 7;
    c->logIn(L"10.0.0.1", 9000, L"", L"s", L"u", L"p");
    EXPECT_EQ(c->GetErrorNumber(), 0);
    EXPECT_EQ(errno, 7);
    EXPECT_EQ(VELK::ClientInternals::Channel(*c).login.loginPort, 9000);
    c->logIn(L"", 0, L"", L"", L"", L"");
}

TEST(ClientObject, CopiesKeepStateButNotConnectionsOrTasks) {
    Client c = NewClient();
    c->dir(L"", 1, L"", L"", L"x");
    CVELK_Cmd copy(*c);
    EXPECT_EQ(copy.GetErrorNumber(), 22);
    EXPECT_EQ(copy.GetLastError1(), L"invalid argument");
    EXPECT_TRUE(VELK::ClientInternals::Channel(copy).servers.empty());

    CVELK_Cmd assigned;
    assigned = *c;
    EXPECT_EQ(assigned.GetErrorNumber(), 22);
    CVELK_Cmd& self = assigned;
    assigned = self;
    EXPECT_EQ(assigned.GetLastError1(), L"invalid argument");
}

}  // namespace
