package com.quvelta.probe;

import java.util.*;
import java.util.concurrent.*;
import java.util.logging.*;
import java.util.regex.*;
import java.util.stream.*;

/**
 * An application for the class-data tests: it loads a few hundred classes of the runtime beyond
 * its default archive, so that its class data is worth keeping.
 */
public final class ManyClasses {
  public static void main(String[] args) throws Exception {
    Logger log = Logger.getLogger("probe");
    log.setLevel(Level.OFF);
    Map<String, Integer> counts = new ConcurrentSkipListMap<>();
    ExecutorService pool = Executors.newFixedThreadPool(2);
    List<Future<Integer>> futures = new ArrayList<>();
    for (int i = 0; i < 8; i++) {
      final int n = i;
      futures.add(pool.submit(() -> Pattern.compile("a(b+)c" + n).matcher("abbbc" + n).groupCount()));
    }
    for (Future<Integer> f : futures) counts.merge("groups", f.get(), Integer::sum);
    pool.shutdown();
    String joined = IntStream.range(0, 100).mapToObj(Integer::toString).collect(Collectors.joining(","));
    counts.put("length", joined.length());
    counts.put("time", java.time.LocalDate.of(2020, 1, 1).plusDays(10).getDayOfMonth());
    counts.put("format", String.format(Locale.ROOT, "%08.3f", Math.PI).length());
    counts.put("digest", java.security.MessageDigest.getInstance("SHA-256").digest(joined.getBytes()).length);
    counts.put("big", new java.math.BigDecimal("1.25").multiply(java.math.BigDecimal.TEN).intValue());
    counts.put("zip", new java.util.zip.CRC32() {{ update(joined.getBytes()); }}.getValue() > 0 ? 1 : 0);
    counts.put("text", java.text.NumberFormat.getInstance(Locale.ROOT).format(1234567).length());
    counts.put("uri", java.net.URI.create("http://example.com/a?b=c").getQuery().length());
    counts.put("nio", java.nio.file.Paths.get("/a/b").getNameCount());
    System.out.println("[ManyClasses] " + counts);
    System.out.println("[ManyClasses] java.class.path=" + System.getProperty("java.class.path"));
    // "stay": runs on until a signal ends it, as a desktop session may end
    // an application.
    if (Arrays.asList(args).contains("stay")) {
      System.out.println("[ManyClasses] up");
      System.out.flush();
      Thread.sleep(600_000);
    }
  }
}
