package quvelta.launch;

import java.net.URL;
import java.net.URLClassLoader;
import java.security.CodeSource;
import java.security.Permission;
import java.security.PermissionCollection;
import java.util.Enumeration;

/**
 * The class loader of a first stage: a URLClassLoader over the stage's class path whose parent is
 * the platform class loader, differing from a plain one only in when the permissions of its
 * classes are worked out. URLClassLoader works them out as it defines its first class, which opens
 * a connection to the jar's URL and reads the runtime's security configuration: milliseconds at
 * every start, for permissions that nothing asks for unless a security manager is installed. Here
 * they are worked out, the same as URLClassLoader would give them, the first time anything asks,
 * which is how the JDK's own class path loader defers them.
 *
 * <p>The native launcher defines this class (and {@link StagePermissions}) in the bootstrap
 * loader, so it needs no class path of its own and sees only java.base.
 */
public final class StageLoader extends URLClassLoader {
  static {
    // As URLClassLoader itself is: classes of different names load in parallel.
    ClassLoader.registerAsParallelCapable();
  }

  public StageLoader(URL[] urls, ClassLoader parent) {
    super(urls, parent);
  }

  @Override
  protected PermissionCollection getPermissions(CodeSource codeSource) {
    return new StagePermissions(this, codeSource);
  }

  /** What URLClassLoader gives the classes of {@code codeSource}. */
  PermissionCollection urlPermissions(CodeSource codeSource) {
    return super.getPermissions(codeSource);
  }
}

/** The permissions of one code source of a {@link StageLoader}, worked out on first use. */
final class StagePermissions extends PermissionCollection {
  private static final long serialVersionUID = 1L;

  private final transient StageLoader loader;
  private final transient CodeSource codeSource;
  // Both guarded by this.
  private transient PermissionCollection permissions;
  private boolean readOnly;

  StagePermissions(StageLoader loader, CodeSource codeSource) {
    this.loader = loader;
    this.codeSource = codeSource;
  }

  private synchronized PermissionCollection permissions() {
    if (permissions == null) {
      permissions = loader.urlPermissions(codeSource);
      if (readOnly) permissions.setReadOnly();
    }
    return permissions;
  }

  @Override
  public void add(Permission permission) {
    if (isReadOnly()) {
      throw new SecurityException(
          "attempt to add a Permission to a readonly PermissionCollection");
    }
    permissions().add(permission);
  }

  @Override
  public boolean implies(Permission permission) {
    return permissions().implies(permission);
  }

  @Override
  public Enumeration<Permission> elements() {
    return permissions().elements();
  }

  @Override
  public synchronized void setReadOnly() {
    readOnly = true;
    if (permissions != null) permissions.setReadOnly();
  }

  @Override
  public synchronized boolean isReadOnly() {
    return readOnly;
  }
}
