#include <QCoreApplication>

int runTestHost(int argc, char** argv);
// test_host_posix.cpp or test_host_windows.cpp: what the host does on this kind of system.
int runTestHostOnThisSystem(int argc, char** argv);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int failures = 0;
    for (const auto run : {runTestHost, runTestHostOnThisSystem}) {
        failures += run(argc, argv) != 0;
    }
    return failures;
}
