// Test entry point: a QCoreApplication exists for the whole run, as in the programs, so that
// Qt's SQL driver plugins and event-driven code behave as they do there.
#include <gtest/gtest.h>

#include <QCoreApplication>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
