package com.example;

public class Thrower {
  public static void main(String[] args) {
    throw new IllegalStateException("thrown by the test application");
  }
}
