# Writes the project's README as a local page that a browser shows as the author wrote it:
#   cmake -DSOURCE=<README.md> -DOUTPUT=<page.html> -P KeshDocumentationPage.cmake
# The text is kept as it is, preformatted, with the characters that HTML gives a meaning escaped.
file(READ "${SOURCE}" text)
string(REPLACE "&" "&amp;" text "${text}")
string(REPLACE "<" "&lt;" text "${text}")
string(REPLACE ">" "&gt;" text "${text}")
file(WRITE "${OUTPUT}" "<!DOCTYPE html>
<html lang=\"en\">
<head>
<meta charset=\"utf-8\">
<title>Vespane documentation</title>
<style>body { margin: 2em; } pre { font-size: 14px; line-height: 1.4; white-space: pre-wrap; }</style>
</head>
<body>
<pre>${text}</pre>
</body>
</html>
")
