/*
 * Runs both bridge suites in one process under one QCoreApplication; the exit code counts the
 * suites that failed.
 */
#include <QCoreApplication>

int runTestLocalEndpoint(int argc, char** argv);
int runTestLocalGameBridge(int argc, char** argv);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int failures = 0;
    for (const auto run : {runTestLocalEndpoint, runTestLocalGameBridge}) {
        failures += run(argc, argv) != 0;
    }
    return failures;
}
