# Copies one .proto file from IN to OUT with every `import weak` made a plain
# `import`: protoc's C++ generator refuses weak imports outside its own
# runtime, and the imported files only carry options the C++ code ignores.
# An options file a copy does not use is not imported at all, so that protoc
# has nothing to warn about.
file(READ "${IN}" text)
string(REPLACE "import weak " "import " text "${text}")
if(NOT text MATCHES "\\(gogoproto\\.")
  string(REPLACE "import \"gogoproto/gogo.proto\";" "" text "${text}")
endif()
if(NOT text MATCHES "\\(containerd\\.plugin\\.")
  string(REPLACE "import \"github.com/containerd/containerd/protobuf/plugin/fieldpath.proto\";" "" text "${text}")
endif()
file(WRITE "${OUT}.tmp" "${text}")
file(RENAME "${OUT}.tmp" "${OUT}")
