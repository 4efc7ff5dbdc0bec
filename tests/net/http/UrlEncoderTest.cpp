#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "net/http/UrlEncoder.h"

namespace {

std::string Encode(const std::string& S) {
    TUrlEncoder E(nullptr);
    E.InputString = S;
    return E.Encode();
}

TEST(UrlEncoder, EveryByteByItsClass) {
    for (int C = 0; C < 256; ++C) {
        const std::string In(1, static_cast<char>(C));
        std::string Expected;
        if (C == 32) {
            Expected = "+";
        } else if ((C >= '0' && C <= '9') || (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z')) {
            Expected = In;
        } else {
            char Buf[4];
            std::snprintf(Buf, sizeof Buf, "%%%02X", C);
            Expected = Buf;
        }
        EXPECT_EQ(Encode(In), Expected) << "byte " << C;
    }
}

TEST(UrlEncoder, KnownTexts) {
    const struct {
        std::string In, Out;
    } Cases[] = {
        {"", ""},
        {"Hello World 42", "Hello+World+42"},
        {"a=b", "a%3Db"},
        {"1+1 100%", "1%2B1+100%25"},
        {"-._~*/:", "%2D%2E%5F%7E%2A%2F%3A"},
        {"\xE4\xFF\x80", "%E4%FF%80"},
        {std::string("a\0b", 3), "a%00b"},
        {"  ", "++"},
    };
    for (const auto& C : Cases) EXPECT_EQ(Encode(C.In), C.Out) << C.In;
}

TEST(UrlEncoder, LongTextEncodedWhole) {
    std::string In;
    std::string Expected;
    for (int I = 0; I < 70000; ++I) {
        In += "a /"[I % 3];
        Expected += (I % 3 == 0) ? "a" : (I % 3 == 1) ? "+" : "%2F";
    }
    ASSERT_GT(In.size(), 65535u);
    EXPECT_EQ(Encode(In), Expected);
}

TEST(UrlEncoder, EncodesAfreshOnEveryCallAndKeepsInput) {
    TUrlEncoder E(nullptr);
    E.InputString = "a b";
    EXPECT_EQ(E.Encode(), "a+b");
    EXPECT_EQ(E.Encode(), "a+b");
    EXPECT_EQ(E.InputString, "a b");
    E.InputString = std::string("c");  // not = "c": GCC 12 at -O3 warns falsely (-Wrestrict) on that
    EXPECT_EQ(E.Encode(), "c");
}

TEST(UrlEncoder, StartsEmptyAndIsFreedByItsOwner) {
    TComponent Owner(nullptr);
    auto* E = new TUrlEncoder(&Owner);
    EXPECT_EQ(Owner.ComponentCount(), 1);
    EXPECT_TRUE(E->InputString.empty());
    EXPECT_EQ(E->Encode(), "");
}

// Fails inside the conversion, as an exhausted heap or a runtime error would.
template <typename Ex>
class TFailingEncoder : public TUrlEncoder {
public:
    using TUrlEncoder::TUrlEncoder;

protected:
    std::string DoEncode(const std::string&) const override { throw Ex(); }
};

struct Boom : Exception {
    Boom() : Exception("boom") {}
};
struct NotStandard {};

TEST(UrlEncoder, FailureIsReportedAndPassedOn) {
    TFailingEncoder<Boom> E(nullptr);
    E.InputString = "a=b";
    std::vector<std::string> Seen;
    E.OnError = [&](TObject* Sender, const std::string& Op, const std::string& Msg) {
        EXPECT_EQ(Sender, &E);
        Seen.push_back(Op + "|" + Msg);
    };
    EXPECT_THROW(E.Encode(), Boom);
    EXPECT_EQ(Seen, std::vector<std::string>{"Error during encode|boom"});
    EXPECT_EQ(E.InputString, "a=b");
}

TEST(UrlEncoder, FailureWithoutHandlerStillPassesOn) {
    TFailingEncoder<Boom> E(nullptr);
    EXPECT_THROW(E.Encode(), Boom);
    TFailingEncoder<std::bad_alloc> M(nullptr);
    int Calls = 0;
    M.OnError = [&](TObject*, const std::string& Op, const std::string&) {
        EXPECT_EQ(Op, "Error during encode");
        ++Calls;
    };
    EXPECT_THROW(M.Encode(), std::bad_alloc);
    EXPECT_EQ(Calls, 1);
}

TEST(UrlEncoder, ForeignExceptionPassesWithoutOnError) {
    TFailingEncoder<NotStandard> E(nullptr);
    int Calls = 0;
    E.OnError = [&](TObject*, const std::string&, const std::string&) { ++Calls; };
    EXPECT_THROW(E.Encode(), NotStandard);
    EXPECT_EQ(Calls, 0);
}

}  // namespace
