# CORVEL_SANITIZE: AddressSanitizer and UndefinedBehaviorSanitizer;
# CORVEL_TSAN: ThreadSanitizer. Either instruments every target of the build,
# the libraries and the platform layers whose threads they run as much as
# the tests.
if(CORVEL_TSAN AND CORVEL_SANITIZE)
  message(FATAL_ERROR "CORVEL_TSAN and CORVEL_SANITIZE cannot be combined in one build")
endif()
if(CORVEL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()
if(CORVEL_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
