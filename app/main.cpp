#include "app/VessoApp.hpp"

int main(int argc, char** argv) {
    return quillo::app::VessoApp::run(argc, argv);
}
