<?php
// Shared by the pages of the sample application: the database connection, built from the four
// QUORLANE_DB_* variables the launcher hands to the web server, and the page frame.

declare(strict_types=1);

const NOTICES_TABLE_SQL = <<<'SQL'
CREATE TABLE IF NOT EXISTS notices (
    id INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,
    body VARCHAR(200) NOT NULL,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4
SQL;

/** Escapes a text for HTML element content and attribute values. */
function h(string $text): string
{
    return htmlspecialchars($text, ENT_QUOTES | ENT_SUBSTITUTE, 'UTF-8');
}

/**
 * The database settings from the environment. QUORLANE_DB_HOST is "host:port"; the port may be
 * left out, and an IPv6 host is written in brackets ("[::1]:3306").
 *
 * @return array{host: string, port: int, name: string, user: string, pass: string}
 */
function dbSettings(): array
{
    $missing = [];
    foreach (['QUORLANE_DB_HOST', 'QUORLANE_DB_NAME', 'QUORLANE_DB_USER'] as $name) {
        if (getenv($name) === false || getenv($name) === '') {
            $missing[] = $name;
        }
    }
    if ($missing) {
        throw new RuntimeException('The web server was started without the database settings ('
            . implode(', ', $missing) . ').');
    }

    $address = getenv('QUORLANE_DB_HOST');
    $host = $address;
    $port = 3306;
    if (preg_match('/^\[(.+)\]:(\d+)$/', $address, $m) || preg_match('/^([^:]+):(\d+)$/', $address, $m)) {
        [, $host, $port] = $m;
        $port = (int)$port;
    }
    $pass = getenv('QUORLANE_DB_PASS');
    return [
        'host' => $host,
        'port' => $port,
        'name' => getenv('QUORLANE_DB_NAME'),
        'user' => getenv('QUORLANE_DB_USER'),
        'pass' => $pass === false ? '' : $pass,
    ];
}

/** Opens the application's database; throws PDOException when it cannot be reached. */
function connect(array $db): PDO
{
    $dsn = sprintf('mysql:host=%s;port=%d;dbname=%s;charset=utf8mb4', $db['host'], $db['port'], $db['name']);
    return new PDO($dsn, $db['user'], $db['pass'], [
        PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION,
        PDO::ATTR_DEFAULT_FETCH_MODE => PDO::FETCH_ASSOC,
        PDO::ATTR_EMULATE_PREPARES => false,
        PDO::ATTR_TIMEOUT => 5,
    ]);
}

function pageStart(string $title): void
{
    header('Content-Type: text/html; charset=utf-8');
    echo '<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>', h($title), '</title>
<style>
  body { font-family: system-ui, sans-serif; max-width: 40rem; margin: 2rem auto; padding: 0 1rem; color: #222; }
  .status { padding: .6rem .8rem; border-radius: .3rem; background: #e8f4ea; }
  .problem { padding: .6rem .8rem; border-radius: .3rem; background: #fbeaea; }
  .detail { color: #666; font-size: .85rem; }
  li { margin: .3rem 0; }
  time { color: #666; font-size: .85rem; margin-left: .5rem; }
  input[type=text] { width: 70%; }
</style>
</head>
<body>
<h1>', h($title), "</h1>\n";
}

function pageEnd(): void
{
    echo "</body>\n</html>\n";
}

/** Ends the page with a friendly explanation of why the database could not be used. */
function showDatabaseProblem(string $title, ?array $db, Throwable $error): void
{
    http_response_code(503);
    pageStart($title);
    $where = $db === null ? 'the database server'
        : sprintf('the database "%s" on %s port %d', $db['name'], $db['host'], $db['port']);
    echo '<p class="problem">Sorry, the application could not reach ', h($where), '. ',
        'Please make sure the server program is running, then reload this page.</p>', "\n";
    echo '<p class="detail">Technical detail: ', h($error->getMessage()), "</p>\n";
    pageEnd();
}
