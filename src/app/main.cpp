#include "app/app.h"
#include "app/state.h"

int main()
{
    startup();
    while (salir == 0)
        frame();
    return exit_status;
}
