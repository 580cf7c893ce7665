# Every message at every call, so that no test depends on what the tests before it said;
# the tests of the once-a-session memory set the option back themselves.
options(sorvex.messages = "always")
