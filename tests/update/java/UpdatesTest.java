import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import quvelta.component.Updates;

/**
 * Updates.newerVersionReady against a master folder made on the spot: run with the first class
 * path entry inside MASTER/Quvelta-Hello-1-complete (the folder need not exist when the JVM
 * starts). Prints "updates checks passed".
 */
public final class UpdatesTest {
  static void check(boolean ok, String what) {
    if (!ok) throw new AssertionError(what);
  }

  public static void main(String[] args) throws Exception {
    Path running = Updates.startedFrom().orElseThrow(() -> new AssertionError("no version folder"));
    check(running.getFileName().toString().equals("Quvelta-Hello-1-complete"), "running " + running);
    Path master = running.getParent();
    Files.createDirectories(running);
    check(Updates.newerVersionReady() == -1, "only version 1");
    check(!Updates.isNewerVersionReady(), "nothing ready");

    Files.createDirectories(master.resolve("Quvelta-HelloX-9-complete"));
    Files.createDirectories(master.resolve("QuveltaTemp-1-2-app"));
    Files.write(master.resolve("Quvelta-Hello-4-complete"), new byte[0]);
    Files.createDirectories(master.resolve("elsewhere"));
    Files.createSymbolicLink(master.resolve("Quvelta-Hello-5-complete"), Paths.get("elsewhere"));
    check(Updates.newerVersionReady() == -1, "another app's folder, a file and a link are no versions");

    Files.createDirectories(master.resolve("Quvelta-Hello-2-complete"));
    Files.createDirectories(master.resolve("Quvelta-Hello-3-complete"));
    check(Updates.newerVersionReady() == 3, "version 3 is the newest: " + Updates.newerVersionReady());
    check(Updates.isNewerVersionReady(), "ready");

    // Not started after a revert, nor told where to say it started fine.
    check(Updates.revertedFrom() == -1, "no revert");
    check(!Updates.revertReason().isPresent(), "no reason");
    check(!Updates.startedFine(), "nowhere to say it");
    System.setProperty(Updates.REVERTED_FROM_PROPERTY, "2");
    System.setProperty(Updates.REVERT_REASON_PROPERTY, "2 failed starts in a row");
    check(Updates.revertedFrom() == 2, "reverted from 2");
    check(Updates.revertReason().get().equals("2 failed starts in a row"), "its reason");
    Path said = master.resolve("started");
    System.setProperty(Updates.STARTED_FINE_PROPERTY, said.toString());
    check(Updates.startedFine() && Files.exists(said), "said it started fine");

    // Pulled or failed versions are not ready; another app's marks do not count.
    Files.write(master.resolve("QVSetAside"), "pulled 3 Hello\nfailed 2 HelloX\n".getBytes());
    check(Updates.newerVersionReady() == 2, "3 is set aside: " + Updates.newerVersionReady());
    Files.write(master.resolve("QVSetAside"), "pulled 3 Hello\nfailed 2 Hello\n".getBytes());
    check(Updates.newerVersionReady() == -1, "both set aside");
    System.out.println("updates checks passed");
  }
}
