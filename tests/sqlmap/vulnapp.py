#!/usr/bin/env python3
"""A deliberately vulnerable web application for the sqlmap run: every handler
builds its SQLite query by pasting the request's text into it, and a failing
query answers 500 with the database's own message. Loopback only.

Usage: vulnapp.py PORT
Injection points: GET /item?id= (number), GET /search?q= (LIKE string),
GET /user?name= (string), GET /page?lang= (double-quoted), GET /list?sort=
(ORDER BY), POST /login user= and pass= (form), GET /account with Cookie session=.
"""
import http.server
import sqlite3
import sys
import time
import urllib.parse

SCHEMA = """
CREATE TABLE items (id INTEGER, name TEXT, price REAL, lang TEXT);
INSERT INTO items VALUES (1, 'blue shoes', 49.5, 'en'), (2, 'red hat', 12.0, 'de'),
                         (3, 'green scarf', 20.0, 'en');
CREATE TABLE users (name TEXT, pass TEXT, token TEXT);
INSERT INTO users VALUES ('alice', 'wonderland', 'tok-alice'), ('bob', 'builder', 'tok-bob');
"""
# A heavy query (time-based probes) is cut off after this long, so that one request
# cannot hold the application up for the next.
QUERY_SECONDS = 3


def run(sql):
    # A database of its own per request: nothing one probe does reaches the next.
    db = sqlite3.connect(":memory:")
    db.executescript(SCHEMA)
    deadline = time.monotonic() + QUERY_SECONDS
    db.set_progress_handler(lambda: time.monotonic() > deadline, 100000)
    try:
        rows = db.execute(sql).fetchall()
        return 200, "\n".join(" | ".join(str(c) for c in r) for r in rows) or "no rows"
    except Exception as e:  # the message is what error-based injection reads
        return 500, "database error: %s" % e


class Handler(http.server.BaseHTTPRequestHandler):
    def reply(self, status, text):
        body = ("<html><body><pre>%s</pre></body></html>\n" % text).encode("utf-8", "replace")
        self.send_response(status)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        q = {k: v[0] for k, v in urllib.parse.parse_qs(url.query, keep_blank_values=True).items()}
        if url.path == "/item":
            return self.reply(*run("SELECT name, price FROM items WHERE id = %s" % q.get("id", "1")))
        if url.path == "/search":
            return self.reply(*run("SELECT name FROM items WHERE name LIKE '%%%s%%'" % q.get("q", "")))
        if url.path == "/user":
            return self.reply(*run("SELECT name FROM users WHERE name = '%s'" % q.get("name", "")))
        if url.path == "/page":
            return self.reply(*run('SELECT name FROM items WHERE lang = "%s"' % q.get("lang", "en")))
        if url.path == "/list":
            return self.reply(*run("SELECT name, price FROM items ORDER BY %s" % q.get("sort", "1")))
        if url.path == "/account":
            cookies = dict(c.strip().split("=", 1) for c in self.headers.get("Cookie", "").split(";")
                           if "=" in c)
            token = urllib.parse.unquote_plus(cookies.get("session", ""))
            return self.reply(*run("SELECT name FROM users WHERE token = '%s'" % token))
        self.reply(404, "not found")

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0") or 0)
        form = {k: v[0] for k, v in urllib.parse.parse_qs(self.rfile.read(n).decode("latin-1"),
                                                           keep_blank_values=True).items()}
        if self.path == "/login":
            return self.reply(*run("SELECT name FROM users WHERE name = '%s' AND pass = '%s'"
                                   % (form.get("user", ""), form.get("pass", ""))))
        self.reply(404, "not found")

    def log_message(self, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        pass  # a client that gave up waiting (time-based probes) is no news


if __name__ == "__main__":
    Server(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
