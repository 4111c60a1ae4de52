#include "app/QuilloApplication.hpp"

// Hands the arguments to QuilloApplication::run and returns its result as the exit status.
int main(int argc, char** argv) {
    return quillo::app::QuilloApplication::run(argc, argv);
}
