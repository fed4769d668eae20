// vdbshade: loads the node plug-in the way a renderer does and renders
// OpenVDB volumes through its nodes.
#include "commands.h"

int main(int argc, char** argv)
{
    return vdbshade::app::run(argc, argv);
}
