#pragma once
// The tests of one folder are one program; each test registers itself under the name CTest
// gives it, and the program runs the one named first on its command line:
//   morvex-tests-core test_exchange -v2 sendOnAHungUpLine
// What follows the name goes to Qt Test (or to the test's own main) as it would to a
// program of its own, with the program's path in front.

#include <QApplication>
#include <QCoreApplication>
#include <QtTest>

namespace testmain {

using Main = int (*)(int argc, char **argv);

// Registers `main` under `name`; the value only lets a static hold the call.
int add(const char *name, Main main);

// The name CTest runs the current test under ("test_exchange").
const char *currentName();

template <class Test>
int coreMain(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Test test;
    return QTest::qExec(&test, argc, argv);
}

// What Qt Test's own main does for a test of widgets.
template <class Test>
int widgetsMain(int argc, char **argv)
{
    QApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    Test test;
    return QTest::qExec(&test, argc, argv);
}

}  // namespace testmain

// A test object run in a QCoreApplication.
#define MORVEX_TEST(name, Test) \
    static const int morvexTestRegistered = testmain::add(#name, &testmain::coreMain<Test>);
// A test object of widgets, run in a QApplication.
#define MORVEX_WIDGETS_TEST(name, Test) \
    static const int morvexTestRegistered = testmain::add(#name, &testmain::widgetsMain<Test>);
// A test with a main of its own (a network namespace to enter first, a helper mode).
#define MORVEX_TEST_MAIN(name, function) \
    static const int morvexTestRegistered = testmain::add(#name, &function);
