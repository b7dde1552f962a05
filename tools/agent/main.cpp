#include <iostream>

#include <Poco/Exception.h>

#include "AgentApplication.h"
#include "SignalWaiter.h"

int main(int argc, char** argv)
{
    // Before any thread exists, so that every thread inherits the mask and
    // SIGINT/SIGTERM wait for the main thread.
    Agent::SignalWaiter::Block();
    Agent::AgentApplication app;
    try {
        app.init(argc, argv);
    } catch (const Poco::Exception& error) {
        std::cerr << "container-agent: " << error.displayText() << '\n';
        app.PrintUsage(std::cerr);
        return Poco::Util::Application::EXIT_USAGE;
    }
    return app.run();
}
