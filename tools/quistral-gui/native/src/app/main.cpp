#include "app/start_application.hpp"

int main() {
  quistral::app::start_application();
}
