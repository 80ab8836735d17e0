/*
 * Hands the process over to run_main, whose result becomes the exit status.
 */
#include "vorandel/web/startup.hpp"

int main() { return vorandel::web::run_main(); }
