/*
 * Pins down what the foundation exceptions carry: title, code, message, and the function, file and
 * source line of the throw. Raiser supplies throw sites of different shapes (a plain method, a
 * lambda, a template and a cancel check), and the tests catch what comes out and compare the
 * recorded location. Two further tests feed literal strings to the name helpers, so a parsing
 * failure can be told apart from one at a throw site.
 */
#include <gtest/gtest.h>

#include <memory>

#include "TestSupport.h"
#include "ambula/foundation/Exceptions.h"
#include "ambula/foundation/InternalError.h"
#include "core/CancelInfo.h"

using Kv_1_1::String;
using Ux::Ambula::CancelException;
using Ux::Ambula::IOCodeException;

namespace Ux::Ambula::ErrorsTestNs {
// It sits in a named namespace because the tests spell out the full qualified names; renaming the
// namespace, the struct or a method changes the expected strings.
struct Raiser {
    int raise(int) const { AMBULA_THROW(String(L"Value broken. Id: ") << 7); }
    void raiseInLambda() const {
        // The int parameter shows up in the expected function name as lambda(int), so it must stay
        // although its value is not used.
        auto inner = [](int) { AMBULA_THROW(String(L"in lambda")); };
        inner(1);
    }
    template <class T>
    static T raiseTemplate(T) {
        AMBULA_THROW(String(L"template"));
    }
    void cancelIfAsked(const std::shared_ptr<Ux::ICancelInfo>& cancel) { AMBULA_CHECK_CANCEL(cancel); }
};
}  // namespace Ux::Ambula::ErrorsTestNs

using Ux::Ambula::ErrorsTestNs::Raiser;

TEST(CancelException, CarriesTitleCodeAndLocation) {
    const CancelException e(L"Ux::Ambula::f", L"File", 7);
    EXPECT_EQ(e.getTitle(), String(L"Cancel-Exception"));
    EXPECT_EQ(e.getCode(), 23);
    EXPECT_EQ(e.getFunction(), String(L"Ux::Ambula::f"));
    EXPECT_EQ(e.getFile(), String(L"File"));
    EXPECT_EQ(e.getLine(), 7u);
    EXPECT_TRUE(e.getText().isEmpty());
    EXPECT_TRUE(e.getMessage().isEmpty());
    EXPECT_TRUE(e.getText9().isEmpty());
}

TEST(IOCodeException, KeepsTheCodeAndMessage) {
    const IOCodeException e(L"f", L"File", 3, 18, L"Error reading trajectory data from stream.");
    EXPECT_EQ(e.ioCode, 18);
    EXPECT_EQ(e.getCode(), 18);
    EXPECT_EQ(e.getTitle(), String(L"IOCode-Exception"));
    EXPECT_EQ(e.getMessage(), String(L"Error reading trajectory data from stream."));
}

TEST(Errors, EveryKindIsCaughtAsStdExceptionAndSurvivesCopying) {
    // Searching backwards from position 0 can only match at the very start, so a result of 0 means
    // that what() begins with the prefix; the rest of the text is left open.
    const auto check = [](auto makeAndThrow, const char* expectedWhatPrefix) {
        try {
            makeAndThrow();
            FAIL() << "nothing thrown";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()).rfind(expectedWhatPrefix, 0), 0u) << e.what();
        }
    };
    check([] { throw Ux::InternalErrorException(L"Broken.", L"f", L"F", 1); }, "Broken.");
    check([] { throw CancelException(L"f", L"F", 2); }, "Cancel-Exception (code 23)");
    // The message is empty here, so what() has to begin with title and code instead.
    check([] { throw IOCodeException(L"f", L"F", 3, 184, String()); }, "IOCode-Exception (code 184)");

    std::unique_ptr<IOCodeException> original(new IOCodeException(L"fn", L"File", 5, 18, L"msg"));
    const IOCodeException copy = *original;
    // The source is destroyed before the copy is read, so the copy must not depend on storage the
    // original owned.
    original.reset();
    EXPECT_EQ(copy.getMessage(), String(L"msg"));
    EXPECT_EQ(copy.getFunction(), String(L"fn"));
    EXPECT_EQ(copy.ioCode, 18);
    const Ux::VisibleException& visible = copy;
    EXPECT_EQ(visible.getCode(), 18);
}

TEST(Errors, ThrowRuleFillsQualifiedFunctionFileAndLine) {
    const Raiser r;
    const auto e = ambula_test::captureInternalError([&] { r.raise(1); });
    EXPECT_EQ(e.getDesc(), String(L"Value broken. Id: 7"));
    EXPECT_EQ(e.getFunction(), String(L"Ux::Ambula::ErrorsTestNs::Raiser::raise"));
    EXPECT_EQ(e.getFile(), String(L"ErrorsTest"));
    // This must equal the source line on which raise throws, so it has to be adjusted whenever
    // lines are added or removed above that method.
    EXPECT_EQ(e.getLine(), 16u);
}

TEST(Errors, LambdaAndTemplateNames) {
    const Raiser r;
    EXPECT_EQ(ambula_test::captureInternalError([&] { r.raiseInLambda(); }).getFunction(),
              String(L"Ux::Ambula::ErrorsTestNs::Raiser::raiseInLambda::<lambda(int)>::operator ()"));
    // With 2.0 the template is instantiated for double, yet neither the return type nor the
    // template argument may appear in the name.
    EXPECT_EQ(ambula_test::captureInternalError([&] { Raiser::raiseTemplate(2.0); }).getFunction(),
              String(L"Ux::Ambula::ErrorsTestNs::Raiser::raiseTemplate"));
    EXPECT_INTERNAL_ERROR(Raiser::raiseTemplate(2), "template");
}

TEST(Errors, QualifiedFunctionNameTable) {
    struct Case {
        const char* pretty;
        const char* expected;
    };
    // The return type, qualifiers, parameter list and a trailing template note are dropped, even
    // when the return type itself contains spaces and brackets. A name ending in a lambda gains
    // operator (), while enclosing lambdas keep their parameter lists. Text without parentheses,
    // such as main, comes back unchanged.
    const Case cases[] = {
        {"bool Ux::Ambula::Bundler::bundle(std::shared_ptr<IProgress>, std::shared_ptr<Ux::ICancelInfo>)",
         "Ux::Ambula::Bundler::bundle"},
        {"Ux::Ambula::ImuConstraints::ImuConstraints(const std::vector<const IMobileScanData*>&)",
         "Ux::Ambula::ImuConstraints::ImuConstraints"},
        {"static int Ux::Ambula::X::determineMode(long long int, long long int)", "Ux::Ambula::X::determineMode"},
        {"std::map<int, std::set<int> > Ux::Ambula::f() const", "Ux::Ambula::f"},
        {"bool Ux::Ambula::Functor::operator()(const T*, T*) const [with T = double]",
         "Ux::Ambula::Functor::operator()"},
        {"void {anonymous}::transformVariables(Ux::Ambula::BundlerVariables&)", "{anonymous}::transformVariables"},
        {"Ux::Ambula::A::f(int)::<lambda(int)>::<lambda()>",
         "Ux::Ambula::A::f::<lambda(int)>::<lambda()>::operator ()"},
        {"R::f() const::<lambda(int)>", "R::f::<lambda(int)>::operator ()"},
        {"main", "main"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Ux::Ambula::qualifiedFunctionName(c.pretty).toUtf8(), std::string(c.expected)) << c.pretty;
}

TEST(Errors, SourceFileNameIsTheBaseNameWithoutExtension) {
    EXPECT_EQ(Ux::Ambula::sourceFileName("/a/b/BundlerVariables.cpp").toUtf8(), "BundlerVariables");
    EXPECT_EQ(Ux::Ambula::sourceFileName("C:\\src\\Bundler.cpp").toUtf8(), "Bundler");
    EXPECT_EQ(Ux::Ambula::sourceFileName("Plain").toUtf8(), "Plain");
}

TEST(Errors, CancelCheck) {
    Raiser r;
    r.cancelIfAsked(nullptr);  // an empty cancel pointer never cancels
    auto flag = std::make_shared<Ux::CancelFlag>();
    // A flag that exists but is not yet set must let the call return; a throw here would fail the
    // test.
    r.cancelIfAsked(flag);
    flag->cancel();
    try {
        r.cancelIfAsked(flag);
        FAIL() << "expected CancelException";
    } catch (const CancelException& e) {
        EXPECT_EQ(e.getFunction(), String(L"Ux::Ambula::ErrorsTestNs::Raiser::cancelIfAsked"));
        EXPECT_EQ(e.getFile(), String(L"ErrorsTest"));
        EXPECT_EQ(e.getCode(), 23);
    }
}
