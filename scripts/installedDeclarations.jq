# Reads clang's JSON dump of a translation unit that includes every installed
# header (the standard and Boost headers come from a precompiled header, so
# the dump holds only the library's own declarations) and prints the mangled
# name of every function those headers declare without defining: each must
# be exported by the library, or a host that calls it does not link.
# Templates are left out (their code is in the headers or instantiated
# inside the library); so are deleted, defaulted and pure virtual functions
# and what the compiler declares by itself.
def declarations:
  if (.kind == "ClassTemplateDecl" or .kind == "FunctionTemplateDecl"
      or .kind == "ClassTemplatePartialSpecializationDecl"
      or .kind == "TypeAliasTemplateDecl") then empty
  else ., ((.inner // [])[] | declarations) end;

[.inner[] | declarations
 | select(.kind == "FunctionDecl" or .kind == "CXXMethodDecl" or .kind == "CXXConstructorDecl"
          or .kind == "CXXDestructorDecl" or .kind == "CXXConversionDecl")
 | select((.isImplicit // false) | not)
 | {name: .mangledName,
    defined: ((.inner // []) | any(.kind == "CompoundStmt")),
    bodiless: ((.explicitlyDeleted // false) or (.pure // false) or (.explicitlyDefaulted != null))}]
| (map(select(.defined) | .name)) as $defined
| .[]
| select((.defined or .bodiless) | not)
| select(.name as $name | $defined | index($name) | not)
| .name
