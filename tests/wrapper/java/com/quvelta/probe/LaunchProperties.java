package com.quvelta.probe;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

/** The launch-properties file: items separated by NUL bytes, taken pairwise. */
final class LaunchProperties {
  final List<String[]> pairs = new ArrayList<>();
  final Map<String, String> last = new LinkedHashMap<>();

  static LaunchProperties read(String path) throws IOException {
    LaunchProperties p = new LaunchProperties();
    String content = new String(Files.readAllBytes(Paths.get(path)), StandardCharsets.UTF_8);
    String[] items = content.split("\0", -1);
    for (int i = 0; i < items.length; i += 2) {
      String key = items[i];
      String value = i + 1 < items.length ? items[i + 1] : "";
      p.pairs.add(new String[] {key, value});
      p.last.put(key, value);
    }
    return p;
  }

  String get(String key, String fallback) {
    String v = last.get(key);
    return v == null ? fallback : v;
  }

  /** Writes the report whole or not at all: the test reads it as soon as it appears. */
  static void writeReport(String path, List<String> lines) throws IOException {
    Path target = Paths.get(path);
    Path temp = Paths.get(path + ".part");
    Files.write(temp, String.join("\n", lines).concat("\n").getBytes(StandardCharsets.UTF_8));
    Files.move(temp, target, StandardCopyOption.ATOMIC_MOVE, StandardCopyOption.REPLACE_EXISTING);
  }
}
